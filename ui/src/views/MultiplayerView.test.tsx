import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HubApiReply, HubState, OfficialMapsResult, PreflightReport } from "../bridge";
import { App } from "../frame/App";
import { FrameContext } from "../frame/FrameContext";
import { pageSlots } from "../frame/slots";
import type { HubLobby, HubMap } from "../hub/client";
import { HubProvider } from "../hub/HubProvider";
import { fakeHubApi, ok } from "../test/fakeHubApi";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { deferred, hubState, installedMod } from "../test/records";
import { renderInFrame } from "../test/renderInFrame";
import { testFrame } from "../test/testFrame";
import { MultiplayerView } from "./MultiplayerView";
import { failedJoin, joinPhaseText, type JoinPhase } from "./multiplayer/JoinCard";
import {
  CE_LABELS,
  HALO2_LABELS,
  installerLabel,
  installerText,
  mapRows,
  resultText,
  splitByGame,
} from "./multiplayer/officialMaps";

const View = MultiplayerView!;
const MIB = 1048576;
const CE_NOTE = "The launcher also installs the shared CE runtime and the multiplayer mods.";

function officialMap(i: number, overrides: Partial<HubMap> = {}): HubMap {
  return {
    code: `M${i}`,
    slug: `map-${i}`,
    title: `Map ${i}`,
    cover_url: null,
    modes: ["slayer"],
    official: true,
    release: { id: `rel-map-${i}`, version: "1.0", file_size: 10 * MIB },
    ...overrides,
  };
}

const maps = (n: number, overrides: Partial<HubMap> = {}) =>
  Array.from({ length: n }, (_, i) => officialMap(i, overrides));

/** A state with the given maps installed at version 1.0 (or the version named). */
function installed(slugs: (string | [string, string])[]): HubState {
  return hubState(
    slugs.map((s) => {
      const [slug, version] = typeof s === "string" ? [s, "1.0"] : s;
      return installedMod(slug, { release_id: `rel-${slug}`, version });
    }),
  );
}

const allBut = (n: number, skip: number[]) =>
  Array.from({ length: n }, (_, i) => i)
    .filter((i) => !skip.includes(i))
    .map((i) => `map-${i}`);

describe("installer texts", () => {
  // 19 maps: map-0 not installed, map-1 behind the hub, map-2 with its files missing.
  const threeToDo = mapRows(
    maps(19),
    installed([...allBut(19, [0, 1]), ["map-1", "0.9"]]),
    new Set(["map-2"]),
  );
  const cases = [
    {
      what: "3 of 19 to do",
      rows: threeToDo,
      text: `3 of 19 maps to install or update · about 30 MB. ${CE_NOTE}`,
      label: "Update maps",
    },
    {
      what: "all 19 to do",
      rows: mapRows(maps(19), installed([]), new Set()),
      text: `19 of 19 maps to install or update · about 190 MB. ${CE_NOTE}`,
      label: "Install multiplayer",
    },
    {
      what: "nothing to do",
      rows: mapRows(maps(19), installed(allBut(19, [])), new Set()),
      text: "All 19 maps are installed and up to date.",
      label: "Install multiplayer",
    },
    {
      what: "sizes unknown or zero",
      rows: mapRows(
        [officialMap(0, { release: { id: "r", version: "1", file_size: 0 } }), officialMap(1, { release: null })],
        null,
        new Set(),
      ),
      text: `2 of 2 maps to install or update. ${CE_NOTE}`,
      label: "Install multiplayer",
    },
    {
      what: "one map, done: one form",
      rows: mapRows(maps(1), installed(["map-0"]), new Set()),
      text: "The map is installed and up to date.",
      label: "Install multiplayer",
    },
    {
      what: "one map to do, under 1 MB: one form, KB",
      rows: mapRows([officialMap(0, { release: { id: "r", version: "1", file_size: 300 * 1024 } })], null, new Set()),
      text: `1 of 1 map to install or update · about 300 KB. ${CE_NOTE}`,
      label: "Install multiplayer",
    },
    {
      what: "a few bytes read as at least 1 KB, never 0 MB",
      rows: mapRows([officialMap(0, { release: { id: "r", version: "1", file_size: 40 } })], null, new Set()),
      text: `1 of 1 map to install or update · about 1 KB. ${CE_NOTE}`,
      label: "Install multiplayer",
    },
    { what: "not known yet", rows: null, text: "Checking the hub…", label: "Install multiplayer" },
  ];
  it.each(cases)("$what", ({ rows, text, label }) => {
    expect(installerText(rows, null, CE_LABELS)).toBe(text);
    expect(installerLabel(rows, CE_LABELS, false)).toBe(label);
    expect(installerLabel(rows, CE_LABELS, true)).toBe("Installing…");
  });

  it("a busy hub was reached: the card says so, not that it cannot reach it", () => {
    expect(installerText(null, "The hub is busy: try again in 30 s", CE_LABELS)).toBe(
      "The hub is busy: try again in 30 s",
    );
  });

  it("the Halo 2 card has its own labels and no note; a failed load names the hub", () => {
    const rows = mapRows(maps(4, { game: "halo2" }), installed(["map-0"]), new Set());
    expect(installerText(rows, null, HALO2_LABELS)).toBe("3 of 4 maps to install or update · about 30 MB.");
    expect(installerLabel(rows, HALO2_LABELS, false)).toBe("Update Halo 2 maps");
    expect(installerText(null, "timed out", HALO2_LABELS)).toBe("Cannot reach the hub: timed out");
    // The back end's transport failure already says so; it is not said twice.
    expect(installerText(null, "Cannot reach the hub: refused", CE_LABELS)).toBe("Cannot reach the hub: refused");
  });

  it.each([
    [{ installed: ["A", "B"], current: ["C"], failed: [] }, "2 installed, 1 already current."],
    [{ installed: [], current: [], failed: ["A: no published release"] }, "0 installed, 0 already current, 1 failed."],
  ])("result %#", (result, text) => {
    expect(resultText(result as unknown as OfficialMapsResult)).toBe(text);
  });

  it("maps split by game: none named and halo1 are CE, halo2 its own, others neither", () => {
    const list = [
      officialMap(0),
      officialMap(1, { game: "halo1" }),
      officialMap(2, { game: null }),
      officialMap(3, { game: "halo2" }),
      officialMap(4, { game: "halo3" }),
    ];
    const { ce, halo2 } = splitByGame(list);
    expect(ce.map((m) => m.slug)).toEqual(["map-0", "map-1", "map-2"]);
    expect(halo2.map((m) => m.slug)).toEqual(["map-3"]);
  });
});

describe("join texts", () => {
  const lobby = { host: "ana" } as HubLobby;
  const cases: [JoinPhase, HubLobby | null, string][] = [
    [{ name: "looking" }, null, "Looking up the game…"],
    [{ name: "gone" }, null, "That game has ended or is no longer listed."],
    [{ name: "joining" }, lobby, "Handing ana's game to Halo…"],
    [{ name: "joining" }, null, "Handing the game to Halo…"],
    [{ name: "not-ready", message: "" }, lobby, "Multiplayer is not installed yet."],
    [
      { name: "started", launched: true },
      lobby,
      "Starting Halo. Press start at the title screen and it joins ana's game from the main menu.",
    ],
    [
      { name: "started", launched: false },
      null,
      "Halo is already running: switch to it and it joins the game from the main menu.",
    ],
    [{ name: "error", message: "boom" }, lobby, "Could not join: boom"],
  ];
  it.each(cases)("%j", (phase, who, text) => {
    expect(joinPhaseText(phase, who)).toBe(text);
  });

  it.each([
    ["not_ready:  The multiplayer mods are switched off.  ", { name: "not-ready", message: "The multiplayer mods are switched off." }],
    ["not_ready:", { name: "not-ready", message: "" }],
    ["Game not found", { name: "error", message: "Game not found" }],
    [" not_ready: x", { name: "error", message: " not_ready: x" }],
  ])("failure %j", (text, phase) => {
    expect(failedJoin(text)).toEqual(phase);
  });
});

describe("installers in the view", () => {
  let fake: FakeShell;
  let hub: ReturnType<typeof fakeHubApi>;
  let order: string[];
  let missing: string[];

  beforeEach(() => {
    order = [];
    missing = [];
    fake = installFakeShell({ hub_missing_files: () => missing });
    hub = fakeHubApi(fake, {
      "GET /auth/me": () => ({ status: 401, body: null }),
      "GET /maps": () => ok({ maps: [], next_cursor: "more" }),
    });
  });
  afterEach(() => {
    cleanup();
    fake.uninstall();
  });

  async function show(state: HubState | null, overrides: Parameters<typeof testFrame>[0] = {}) {
    const frame = (s: HubState | null) =>
      testFrame({
        hubLibrary: {
          state: s,
          refresh: async () => {
            order.push("library.refresh");
          },
        },
        ...overrides,
      });
    frameRef = frame(state);
    const tree = (f: ReturnType<typeof testFrame>) => (
      <HubProvider openProfile={() => {}}>
        <FrameContext.Provider value={f}>
          <View />
        </FrameContext.Provider>
      </HubProvider>
    );
    const result = render(tree(frameRef));
    await act(async () => {});
    return {
      setState: async (s: HubState) => {
        frameRef = frame(s);
        result.rerender(tree(frameRef));
        await act(async () => {});
      },
    };
  }
  let frameRef: ReturnType<typeof testFrame>;

  const card = (name: string) => screen.getByTestId(`installer-${name}`);
  const button = (name: string) => within(card(name)).getByRole("button");

  it("a one-map Halo 2 pack under 1 MB reads in the one form and in KB", async () => {
    hub.route("GET /maps", () =>
      ok({
        maps: [officialMap(0), officialMap(1, { game: "halo2", release: { id: "r1", version: "1.0", file_size: 500 * 1024 } })],
        next_cursor: null,
      }),
    );
    await show(installed(["map-0"]));
    expect(
      screen.getByText("An optional pack of the 1 Halo 2 multiplayer map, about 500 KB. Install multiplayer does not include them."),
    ).toBeTruthy();
    expect(card("ce").textContent).toContain("The map is installed and up to date.");
  });

  it("one request for the official maps; CE and Halo 2 lists; statuses follow the missing files", async () => {
    hub.route("GET /maps", () =>
      ok({
        maps: [
          officialMap(0),
          officialMap(1, { game: "halo1" }),
          officialMap(2, { game: "halo2", release: { id: "r2", version: "1.0", file_size: 300 * MIB } }),
          officialMap(3, { game: "halo2", release: { id: "r3", version: "1.0", file_size: 212 * MIB } }),
        ],
        next_cursor: null,
      }),
    );
    const view = await show(installed(["map-0", "map-1"]));
    expect(hub.of("GET /maps").map((r) => r.query)).toEqual([[["official", "1"]]]);
    expect(card("ce").textContent).toContain("All 2 maps are installed and up to date.");
    expect(button("ce")).toHaveProperty("disabled", true);
    expect(button("ce").textContent).toBe("Install multiplayer");
    expect(screen.getByText("Halo 2 maps")).toBeTruthy();
    expect(
      screen.getByText("An optional pack of the 2 Halo 2 multiplayer maps, about 512 MB. Install multiplayer does not include them."),
    ).toBeTruthy();
    expect(button("halo2").textContent).toBe("Install Halo 2 maps");
    const slugs = screen.getAllByTestId("map-card").map((c) => c.dataset.slug);
    expect(slugs).toEqual(["map-0", "map-1", "map-2", "map-3"]);
    // Map cards here neither open a mod page nor carry an action.
    expect(within(screen.getAllByTestId("map-card")[0]).queryByRole("button")).toBeNull();

    // A change of the library asks for the missing files again: map-1's are gone now.
    missing = ["map-1"];
    await view.setState(installed(["map-0", "map-1"]));
    expect(fake.called("hub_missing_files")).toHaveLength(2);
    expect(card("ce").textContent).toContain("1 of 2 maps to install or update · about 10 MB.");
    expect(button("ce").textContent).toBe("Update maps");
  });

  it("without Halo 2 maps there is no Halo 2 section; a failed load disables the button", async () => {
    hub.route("GET /maps", () => ok({ maps: [officialMap(0)], next_cursor: null }));
    await show(null);
    expect(screen.queryByText("Halo 2 maps")).toBeNull();
    expect(screen.queryByTestId("installer-halo2")).toBeNull();
    cleanup();
    fake.handle("hub_api", () => Promise.reject("Cannot reach the hub: connection refused"));
    await show(null);
    expect(card("ce").textContent).toContain("Cannot reach the hub: connection refused");
    expect(button("ce")).toHaveProperty("disabled", true);
    expect(screen.queryAllByTestId("map-card")).toHaveLength(0);
  });

  it("an install: progress of its own stage, both buttons held, result and failures, then the refreshes", async () => {
    hub.route("GET /maps", () =>
      ok({ maps: [officialMap(0), officialMap(1), officialMap(2, { game: "halo2" })], next_cursor: null }),
    );
    const answer = deferred<OfficialMapsResult>();
    fake.handle("hub_install_multiplayer", () => answer.promise);
    const refreshUpdates = vi.fn(async () => {
      order.push("updateList.refresh");
    });
    await show(installed(["map-0"]), {
      updateList: { ...testFrame().updateList, refresh: refreshUpdates },
    });
    expect(button("ce").textContent).toBe("Update maps");
    fireEvent.click(button("ce"));
    await act(async () => {});
    expect(button("ce").textContent).toBe("Installing…");
    expect(button("ce")).toHaveProperty("disabled", true);
    expect(button("halo2")).toHaveProperty("disabled", true);
    expect(button("halo2").textContent).toBe("Install Halo 2 maps");

    act(() => {
      fake.emit("install-progress", { stage: "multiplayer", message: "Installing Map 1", percent: 33.4 });
      fake.emit("install-progress", { stage: "halo2-maps", message: "Somebody else's", percent: 90 });
    });
    expect(within(card("ce")).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("33");
    expect(within(card("ce")).getByText("Installing Map 1")).toBeTruthy();
    expect(within(card("halo2")).queryByRole("progressbar")).toBeNull();
    expect(screen.queryByText("Somebody else's")).toBeNull();
    // A hub mod install's wait is not this command's; the command's own wait is its step.
    const waiting = "Waiting for another install to finish";
    act(() => fake.emit("install-progress", { stage: "waiting", message: waiting, percent: 0 }));
    expect(screen.queryByText(waiting)).toBeNull();
    act(() => fake.emit("install-progress", { stage: "multiplayer", message: waiting, percent: 33.4 }));
    expect(within(card("ce")).getByText(waiting)).toBeTruthy();
    expect(within(card("halo2")).queryByText(waiting)).toBeNull();

    await act(async () =>
      answer.resolve({
        installed: ["Map 1"],
        current: ["Map 0"],
        failed: ["Map 9: no published release"],
        state: installed(["map-0", "map-1"]),
      }),
    );
    expect(within(card("ce")).getByText("1 installed, 1 already current, 1 failed.")).toBeTruthy();
    expect(within(card("ce")).getByText("Map 9: no published release").className).toContain("text-red");
    expect(within(card("ce")).queryByRole("progressbar")).toBeNull();
    expect(button("halo2")).toHaveProperty("disabled", false);
    expect(order).toEqual(["library.refresh", "updateList.refresh"]);
    // A late event of the finished run is not shown.
    act(() => fake.emit("install-progress", { stage: "multiplayer", message: "Done", percent: 100 }));
    expect(within(card("ce")).queryByRole("progressbar")).toBeNull();
  });

  it("a failed install shows its text, and the library is read again all the same", async () => {
    hub.route("GET /maps", () => ok({ maps: [officialMap(0, { game: "halo2" })], next_cursor: null }));
    fake.handle("hub_install_halo2_maps", () => Promise.reject("The hub lists no official Halo 2 maps yet."));
    await show(null);
    fireEvent.click(button("halo2"));
    await act(async () => {});
    expect(within(card("halo2")).getByText("The hub lists no official Halo 2 maps yet.")).toBeTruthy();
    expect(within(card("halo2")).queryByText(/installed,/)).toBeNull();
    expect(button("halo2").textContent).toBe("Install Halo 2 maps");
    expect(order).toEqual(["library.refresh"]);
  });

  it("a view shown again while an install runs shows it with its progress and starts no second one", async () => {
    hub.route("GET /maps", () =>
      ok({ maps: [officialMap(0), officialMap(1, { game: "halo2" })], next_cursor: null }),
    );
    const answer = deferred<OfficialMapsResult>();
    fake.handle("hub_install_multiplayer", () => answer.promise);
    await show(installed([]));
    fireEvent.click(button("ce"));
    cleanup();
    act(() => fake.emit("install-progress", { stage: "multiplayer", message: "Installing Map 0", percent: 50 }));

    await show(installed([]));
    expect(button("ce").textContent).toBe("Installing…");
    expect(button("ce")).toHaveProperty("disabled", true);
    expect(button("halo2")).toHaveProperty("disabled", true);
    expect(within(card("ce")).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    expect(within(card("ce")).getByText("Installing Map 0")).toBeTruthy();
    expect(fake.called("hub_install_multiplayer")).toHaveLength(1);

    // The run's end reaches the view shown now, and the refreshes run once.
    await act(async () =>
      answer.resolve({ installed: ["Map 0"], current: [], failed: [], state: installed(["map-0"]) }),
    );
    expect(within(card("ce")).getByText("1 installed, 0 already current.")).toBeTruthy();
    expect(within(card("ce")).queryByRole("progressbar")).toBeNull();
    expect(button("halo2")).toHaveProperty("disabled", false);
    expect(order).toEqual(["library.refresh"]);
  });

  it("follows the official list's cursor to the end, keeping a map listed twice once", async () => {
    const pages: Record<string, { maps: HubMap[]; next_cursor: string | null }> = {
      "": { maps: [officialMap(0), officialMap(1)], next_cursor: "p2" },
      p2: { maps: [officialMap(2, { game: "halo2" }), officialMap(1)], next_cursor: "p3" },
      p3: { maps: [officialMap(3, { game: "halo2" })], next_cursor: null },
    };
    hub.route("GET /maps", (request) => {
      const cursor = request.query.find(([name]) => name === "cursor")?.[1] ?? "";
      return ok(pages[cursor]);
    });
    await show(installed(["map-0"]));
    expect(hub.of("GET /maps").map((r) => r.query)).toEqual([
      [["official", "1"]],
      [["official", "1"], ["cursor", "p2"]],
      [["official", "1"], ["cursor", "p3"]],
    ]);
    expect(card("ce").textContent).toContain("1 of 2 maps to install or update · about 10 MB.");
    expect(card("halo2").textContent).toContain("2 of 2 maps to install or update · about 20 MB.");
    expect(screen.getAllByTestId("map-card").map((c) => c.dataset.slug)).toEqual(["map-0", "map-1", "map-2", "map-3"]);
  });

  it("a cursor handed out again ends the walk; a page that fails fails the load", async () => {
    hub.route("GET /maps", (request) =>
      ok({ maps: [officialMap(request.query.length)], next_cursor: "same" }),
    );
    await show(null);
    expect(hub.of("GET /maps")).toHaveLength(2);
    expect(card("ce").textContent).toContain("2 of 2 maps to install or update");
    cleanup();

    hub.route("GET /maps", (request) =>
      request.query.length === 1
        ? ok({ maps: [officialMap(0)], next_cursor: "p2" })
        : { status: 503, body: { error: "busy" } },
    );
    await show(null);
    expect(card("ce").textContent).toMatch(/^Cannot reach the hub: /);
    expect(button("ce")).toHaveProperty("disabled", true);
    expect(screen.queryAllByTestId("map-card")).toHaveLength(0);
  });

  it("Community maps → opens Browse Hub on its maps tab", async () => {
    await show(null);
    fireEvent.click(screen.getByRole("button", { name: "Community maps →" }));
    expect(frameRef.setBrowseTab).toHaveBeenCalledWith("maps");
    expect(frameRef.chooseView).toHaveBeenCalledWith("browse");
  });
});

describe("the join card", () => {
  let fake: FakeShell;
  let hub: ReturnType<typeof fakeHubApi>;
  let links: unknown[];
  let report: PreflightReport;
  let gameRunning: boolean;

  const LOBBY: HubLobby = {
    id: "Lobby-7",
    host: "ana",
    name: "Slayer night",
    map_title: "Blood Gulch",
    map_code: "B30",
    game_type: "team_slayer",
    players: 3,
    max_players: 8,
  };

  beforeEach(() => {
    links = [{ kind: "join", lobby: "Lobby-7" }];
    report = { checked_at: 1, items: [], unreachable: [], unsupported: [] };
    gameRunning = false;
    fake = installFakeShell({
      take_pending_link: () => (links.shift() ?? null) as null,
      hub_missing_files: () => [],
      hub_state: () => hubState([]),
      game_is_running: () => gameRunning,
      unsupported_restore: () => null,
      preflight_check: () => report,
      preflight_verify: () => [],
      hub_join_lobby: () => ({ launched: true }),
    });
    hub = fakeHubApi(fake, {
      "GET /auth/me": () => ({ status: 401, body: null }),
      "GET /maps": () => ok({ maps: [officialMap(0)], next_cursor: null }),
      "GET /lobbies": () => ok({ lobbies: [{ ...LOBBY, id: "other" }, LOBBY] }),
    });
  });
  afterEach(() => {
    cleanup();
    fake.uninstall();
  });

  async function show() {
    renderInFrame(View, { at: "multiplayer" });
    for (let i = 0; i < 4; i++) await act(async () => {});
  }
  const joinCard = () => screen.getByTestId("join-card");
  const joins = () => fake.called("hub_join_lobby");

  it("a listed lobby is joined through the launch guard and shown with its host", async () => {
    await show();
    expect(hub.of("GET /lobbies").map((r) => r.query)).toEqual([[]]);
    expect(joinCard().textContent).toContain("Join from the website");
    expect(joinCard().textContent).toContain("Slayer night · Blood Gulch · Team Slayer · 3/8");
    expect(
      within(joinCard()).getByText(
        "Starting Halo. Press start at the title screen and it joins ana's game from the main menu.",
      ),
    ).toBeTruthy();
    expect(joins()).toEqual([{ lobby: "Lobby-7" }]);
    expect(fake.called("preflight_check")).toHaveLength(1);
    fireEvent.click(within(joinCard()).getByRole("button", { name: "Done" }));
    expect(screen.queryByTestId("join-card")).toBeNull();
  });

  it("a running game skips the guard and picks the join up itself", async () => {
    gameRunning = true;
    fake.handle("hub_join_lobby", () => ({ launched: false }));
    await show();
    expect(
      within(joinCard()).getByText("Halo is already running: switch to it and it joins ana's game from the main menu."),
    ).toBeTruthy();
    expect(fake.called("preflight_check")).toHaveLength(0);
  });

  it("a lobby that is not listed is not joined; a list that fails is joined anyway", async () => {
    hub.route("GET /lobbies", () => ok({ lobbies: [{ ...LOBBY, id: "other" }] }));
    await show();
    const gone = within(joinCard()).getByText("That game has ended or is no longer listed.");
    expect(gone.className).toContain("text-red");
    expect(joins()).toEqual([]);
    expect(within(joinCard()).getByRole("button", { name: "Dismiss" })).toBeTruthy();
    cleanup();

    links = [{ kind: "join", lobby: "Lobby-7" }];
    hub.route("GET /lobbies", () => ({ status: 503, body: { error: "unavailable" } }));
    await show();
    expect(joins()).toEqual([{ lobby: "Lobby-7" }]);
    expect(
      within(joinCard()).getByText(
        "Starting Halo. Press start at the title screen and it joins the game from the main menu.",
      ),
    ).toBeTruthy();
  });

  it("a refusal for want of multiplayer offers the install, and joins once it succeeded", async () => {
    fake.handle("hub_join_lobby", () => {
      throw "not_ready: The multiplayer mods are not installed or are switched off: TALVORNLobby. ";
    });
    const install = deferred<OfficialMapsResult>();
    fake.handle("hub_install_multiplayer", () => install.promise);
    await show();
    expect(
      within(joinCard()).getByText("The multiplayer mods are not installed or are switched off: TALVORNLobby."),
    ).toBeTruthy();
    expect(within(joinCard()).queryByRole("button", { name: "Try again" })).toBeNull();
    // The card offers the install; the launch guard closes without its own error dialog.
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText(/not_ready/)).toBeNull();
    fireEvent.click(within(joinCard()).getByRole("button", { name: "Install multiplayer and join" }));
    await act(async () => {});
    const busy = within(joinCard()).getByRole("button", { name: "Installing…" });
    expect(busy).toHaveProperty("disabled", true);
    expect(within(screen.getByTestId("installer-ce")).getByRole("button").textContent).toBe("Installing…");

    fake.handle("hub_join_lobby", () => ({ launched: true }));
    await act(async () => install.resolve({ installed: ["Map 0"], current: [], failed: [], state: hubState([]) }));
    for (let i = 0; i < 3; i++) await act(async () => {});
    expect(joins()).toHaveLength(2);
    expect(within(joinCard()).getByText(/^Starting Halo\./)).toBeTruthy();
  });

  it("an install with failures does not join", async () => {
    fake.handle("hub_join_lobby", () => Promise.reject("not_ready:"));
    fake.handle("hub_install_multiplayer", () => ({
      installed: [],
      current: [],
      failed: ["Map 0: no published release"],
      state: hubState([]),
    }));
    await show();
    expect(within(joinCard()).getByText("Multiplayer is not installed yet.")).toBeTruthy();
    fireEvent.click(within(joinCard()).getByRole("button", { name: "Install multiplayer and join" }));
    for (let i = 0; i < 3; i++) await act(async () => {});
    expect(joins()).toHaveLength(1);
    expect(screen.getByText("Map 0: no published release")).toBeTruthy();
  });

  it("cancelling the guard ends in the error phase; Try again joins again", async () => {
    report = {
      ...report,
      unsupported: [{ kind: "pak", name: "Skins_P", files: ["Skins_P.pak"], bytes: 1024 }],
    };
    await show();
    const dialog = screen.getByRole("dialog", { name: "Before you play" });
    expect(within(joinCard()).getByText("Handing ana's game to Halo…")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await act(async () => {});
    const text = within(joinCard()).getByText("Could not join: Cancelled before the game started.");
    expect(text.className).toContain("text-red");
    expect(joins()).toEqual([]);

    report = { ...report, unsupported: [] };
    fireEvent.click(within(joinCard()).getByRole("button", { name: "Try again" }));
    for (let i = 0; i < 3; i++) await act(async () => {});
    expect(joins()).toEqual([{ lobby: "Lobby-7" }]);
    expect(within(joinCard()).getByText(/^Starting Halo\./)).toBeTruthy();
  });

  it("an answer for a lobby no longer pending is dropped; each id is joined once", async () => {
    const first = deferred<HubApiReply>();
    hub.route("GET /lobbies", () => first.promise);
    await show();
    expect(within(joinCard()).getByText("Looking up the game…")).toBeTruthy();

    // A second link names another lobby before the first lookup answers.
    links.push({ kind: "join", lobby: "Other-1" });
    hub.route("GET /lobbies", () => ok({ lobbies: [{ ...LOBBY, id: "Other-1", host: "bo" }] }));
    await act(async () => fake.emit("talvorn-link"));
    for (let i = 0; i < 3; i++) await act(async () => {});
    await act(async () => first.resolve(ok({ lobbies: [LOBBY] })));
    for (let i = 0; i < 3; i++) await act(async () => {});
    expect(joins()).toEqual([{ lobby: "Other-1" }]);
    expect(within(joinCard()).getByText(/joins bo's game/)).toBeTruthy();
  });

  it("a lobby named again after another keeps its join's outcome and is not joined twice", async () => {
    await show();
    expect(within(joinCard()).getByText(/^Starting Halo\./)).toBeTruthy();
    const next = async (lobby: string) => {
      links.push({ kind: "join", lobby });
      await act(async () => fake.emit("talvorn-link"));
      for (let i = 0; i < 3; i++) await act(async () => {});
    };
    await next("Ended-2");
    expect(within(joinCard()).getByText("That game has ended or is no longer listed.")).toBeTruthy();
    await next("Lobby-7");
    expect(within(joinCard()).getByText(/^Starting Halo\. .* ana's game/)).toBeTruthy();
    expect(joins()).toEqual([{ lobby: "Lobby-7" }]);
  });

  it("the page's strict mode mounts the card twice and it still joins once", async () => {
    render(
      <StrictMode>
        <App slots={pageSlots} />
      </StrictMode>,
    );
    for (let i = 0; i < 5; i++) await act(async () => {});
    expect(screen.getByTestId("join-card").textContent).toMatch(/Starting Halo\./);
    expect(joins()).toEqual([{ lobby: "Lobby-7" }]);
  });
});
