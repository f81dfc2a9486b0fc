import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CodeModsStatus, InstallStatus, Ue4ssMod, VerifyResult } from "../bridge";
import { FrameContext, type Frame } from "../frame/FrameContext";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import {
  codeMod,
  codeModsStatus,
  deferred,
  hubState,
  installStatus,
  installedMod,
  notFound,
  pathCheck,
  ue4ssMod,
  updateItem,
} from "../test/records";
import { renderInFrame } from "../test/renderInFrame";
import { testFrame } from "../test/testFrame";
import { MyModsView } from "./MyModsView";

const View = MyModsView!;
let fake: FakeShell;
let status: InstallStatus;
let mods: Ue4ssMod[];
let code: CodeModsStatus | string;

beforeEach(() => {
  status = installStatus();
  mods = [];
  code = codeModsStatus([]);
  fake = installFakeShell({
    get_install_status: () => status,
    get_mods: () => mods,
    code_mods_status: () => (typeof code === "string" ? Promise.reject(code) : code),
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

async function show(frame: Frame = testFrame()) {
  render(
    <FrameContext.Provider value={frame}>
      <View />
    </FrameContext.Provider>,
  );
  await act(async () => {});
  return frame;
}

const cards = () => screen.queryAllByTestId("script-mod");
const card = (name: string) =>
  cards().find((c) => c.querySelector(".mod-card-name")!.textContent === name)!;
const modSwitch = () => screen.queryByRole("switch", { name: "All mods (UE4SS)" });
const scriptSection = () => document.querySelector('[aria-labelledby="script-mods-title"]')!;
const line = () => scriptSection().querySelector(".section-line")!.textContent;

describe("loading", () => {
  it("shows only a spinner until the mod list arrives, without waiting for the code-mod set", async () => {
    const list = deferred<Ue4ssMod[]>();
    fake.handle("get_mods", () => list.promise);
    fake.handle("code_mods_status", () => new Promise(() => {}));
    render(
      <FrameContext.Provider value={testFrame()}>
        <View />
      </FrameContext.Provider>,
    );
    await act(async () => {});
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    expect(screen.queryByText("My Mods")).toBeNull();
    await act(async () => list.resolve([ue4ssMod("Foo")]));
    expect(screen.queryByRole("status")).toBeNull();
    expect(cards()).toHaveLength(1);
    expect(fake.calls.map((c) => c.name)).toEqual(["get_install_status", "get_mods", "code_mods_status"]);
  });

  it("a failed install status shows the view without the switch and the script mods", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.handle("get_install_status", () => Promise.reject("Settings are unreadable"));
    await show();
    expect(screen.getByText("My Mods")).toBeTruthy();
    expect(modSwitch()).toBeNull();
    expect(screen.queryByText("Script mods")).toBeNull();
    expect(screen.queryByText("Game Not Found")).toBeNull();
    expect(error).toHaveBeenCalledWith("Failed to load the library:", "Settings are unreadable");
    expect(fake.called("get_mods")).toHaveLength(0);
  });

  it("a failed mod list goes to the console and says so, not that the folder is empty", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.handle("get_mods", () => Promise.reject("Game not found"));
    await show();
    expect(line()).toBe("UE4SS Lua running inside the game.");
    expect(scriptSection().textContent).not.toContain("None found in ue4ss/Mods.");
    expect(scriptSection().textContent).not.toContain("No script mods installed");
    expect(within(scriptSection() as HTMLElement).getByText("Could not read ue4ss/Mods: Game not found")).toBeTruthy();
    expect(error).toHaveBeenCalledWith("Failed to load the library:", "Game not found");
  });

  it("in the real frame, My Mods is the start view and has its sidebar entry", async () => {
    mods = [ue4ssMod("Foo")];
    renderInFrame(View);
    expect(await screen.findByText("Script mods")).toBeTruthy();
    expect(screen.getByRole("button", { name: "My Mods" }).getAttribute("aria-current")).toBe("page");
  });
});

describe("marks made stale while My Mods was not shown", () => {
  it("asks for the integrity marks again each time My Mods is shown", async () => {
    const grass = { slug: "grass", name: "Grass", release_id: "rel-grass", signature_verified: true };
    let verify: VerifyResult[] = [{ ...grass, ok: true, tampered: [], missing: [] }];
    fake.handle("hub_state", () => hubState([installedMod("grass")]));
    fake.handle("hub_verify_installed", () => verify);
    fake.handle("hub_check_conflicts", () => ({ pairs: [] }));
    renderInFrame(View);
    const row = await screen.findByTestId("content-mod");
    expect(within(row).queryByText("integrity")).toBeNull();

    // A cached container deleted by hand while another view was shown.
    verify = [{ ...grass, ok: false, tampered: [], missing: ["Grass_P.ucas"] }];
    fireEvent.click(screen.getByRole("button", { name: /^Tools/ }));
    fireEvent.click(screen.getByRole("button", { name: /^My Mods/ }));
    const badge = await within(await screen.findByTestId("content-mod")).findByText("integrity");
    expect(badge.getAttribute("title")).toBe("Changed or missing since install: Grass_P.ucas");
  });
});

describe("the set-up screens stand in while the game or the runtime is missing", () => {
  it("goes from Game Not Found through the set-up screen to the lists", async () => {
    status = notFound();
    fake.handle("check_install_path", () => pathCheck());
    fake.handle("set_install_path", () => {
      status = installStatus({ ue4ss_installed: false, source: "manual" });
      return status;
    });
    fake.handle("install_modpack", () => {
      status = installStatus({ source: "manual" });
      mods = [ue4ssMod("Foo")];
      fake.emit("install-progress", { stage: "done", message: "Installation complete!", percent: 100 });
      return null;
    });
    await show();
    expect(screen.getByText("Game Not Found")).toBeTruthy();
    expect(screen.queryByText("My Mods")).toBeNull();
    fireEvent.click(screen.getByRole("link", { name: "View on Steam →" }));
    expect(fake.plugins.at(-1)).toEqual({
      name: "opener|open_url",
      args: { url: "https://store.steampowered.com/app/2806050/" },
    });

    fireEvent.change(screen.getByLabelText("Choose the folder holding the game"), {
      target: { value: "/games/Halo Campaign Evolved" },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Use this folder" }));
    expect(await screen.findByText("Set Up TALVORN Mods")).toBeTruthy();

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      fireEvent.click(screen.getByRole("button", { name: "⬇ Install TALVORN Mods" }));
      await act(async () => {});
      expect(screen.getByText("Installation complete! Loading mods...")).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(1500));
    } finally {
      vi.useRealTimers();
    }
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(fake.called("get_install_status").length).toBeGreaterThanOrEqual(3);
  });

  it("a save that still finds no game keeps Game Not Found", async () => {
    status = notFound();
    fake.handle("check_install_path", () => pathCheck());
    fake.handle("set_install_path", () => notFound({ source: "manual", manual_path: "/x" }));
    await show();
    const before = fake.called("get_install_status").length;
    fireEvent.change(screen.getByLabelText("Choose the folder holding the game"), {
      target: { value: "/x" },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Use this folder" }));
    await act(async () => {});
    expect(screen.getByText("Game Not Found")).toBeTruthy();
    // Only the panel asked again, not My Mods.
    expect(fake.called("get_install_status").length).toBe(before);
  });
});

describe("the modding switch", () => {
  it("sends the opposite, stores the answer, and shows the notice and the pill", async () => {
    mods = [ue4ssMod("Foo")];
    fake.handle("set_modpack_enabled", ({ enabled }) => enabled);
    await show();
    expect(modSwitch()!.getAttribute("aria-checked")).toBe("true");
    expect(modSwitch()!.title).toBe("Disable all mods (UE4SS)");
    expect(screen.getByText("UE4SS Active")).toBeTruthy();
    expect(screen.queryByText("Modding is disabled")).toBeNull();

    fireEvent.click(modSwitch()!);
    await act(async () => {});
    expect(fake.called("set_modpack_enabled")).toEqual([{ enabled: false }]);
    expect(modSwitch()!.getAttribute("aria-checked")).toBe("false");
    expect(modSwitch()!.title).toBe("Enable all mods (UE4SS)");
    expect(screen.getByText("UE4SS Disabled").className).toContain("status-pill-off");
    expect(screen.getByText("Modding is disabled")).toBeTruthy();
    expect(cards()).toHaveLength(1);
  });

  it("stores what the back end answers, not what was asked", async () => {
    fake.handle("set_modpack_enabled", () => true);
    await show();
    fireEvent.click(modSwitch()!);
    await act(async () => {});
    expect(modSwitch()!.getAttribute("aria-checked")).toBe("true");
  });

  it("ignores clicks while a switch call runs, and a failure keeps the old state", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const answer = deferred<boolean>();
    fake.handle("set_modpack_enabled", () => answer.promise);
    await show();
    fireEvent.click(modSwitch()!);
    fireEvent.click(modSwitch()!);
    expect(fake.called("set_modpack_enabled")).toHaveLength(1);
    await act(async () => answer.reject("Permission denied (os error 13)"));
    expect(modSwitch()!.getAttribute("aria-checked")).toBe("true");
    expect(error).toHaveBeenCalledWith("Failed to toggle the modpack:", "Permission denied (os error 13)");
  });
});

describe("script mods", () => {
  it("counts the enabled ones and switches one card at a time", async () => {
    mods = [ue4ssMod("Foo"), ue4ssMod("Bar", { enabled: false }), ue4ssMod("Baz")];
    fake.handle("toggle_mod", () => null);
    await show();
    expect(line()).toBe("UE4SS Lua running inside the game. 2 of 3 enabled.");
    expect(card("Bar").className).toContain("mod-card-off");

    fireEvent.click(screen.getByRole("switch", { name: "Enable Bar" }));
    await act(async () => {});
    expect(fake.called("toggle_mod")).toEqual([{ name: "Bar", enabled: true }]);
    expect(screen.getByRole("switch", { name: "Disable Bar" })).toBeTruthy();
    expect(card("Bar").className).not.toContain("mod-card-off");
    expect(line()).toBe("UE4SS Lua running inside the game. 3 of 3 enabled.");
    // Nothing was loaded again.
    expect(fake.called("get_mods")).toHaveLength(1);
  });

  it("a failed switch goes to the console and the card keeps its state", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    mods = [ue4ssMod("Foo")];
    fake.handle("toggle_mod", () => Promise.reject("stream did not contain valid UTF-8"));
    await show();
    fireEvent.click(screen.getByRole("switch", { name: "Disable Foo" }));
    await act(async () => {});
    expect(screen.getByRole("switch", { name: "Disable Foo" }).getAttribute("aria-checked")).toBe("true");
    expect(error).toHaveBeenCalledWith("Failed to toggle mod:", "stream did not contain valid UTF-8");
  });

  it.each([
    ["verified", "signed", "blue", "Installed from the Ed25519-signed set, and the files on disk still match what was installed."],
    ["modified", "modified", "red", "This mod is in the signed set, but its files have changed since the launcher installed them. Reinstall it from Browse Hub to get the signed copy back."],
    ["unverified", "unverified", "amber", "In the signed set, but the launcher could not check it against the set — usually because the release server was unreachable, or because this install is on an older version than the set publishes."],
    ["not_installed", "unmanaged", "neutral", "Found in ue4ss/Mods but not part of the signed set — the launcher did not install it and cannot vouch for it."],
  ] as const)("integrity %s shows a %s badge", async (integrity, text, tone, tooltip) => {
    mods = [ue4ssMod("TALVORNCore", { version: "1.0.0", description: "own description" })];
    code = codeModsStatus([
      codeMod("TALVORNCore", { integrity, installed_version: "2.3.0", summary: "Signed summary" }),
    ]);
    await show();
    const badge = within(card("TALVORNCore")).getByText(text).closest(".tv-badge") as HTMLElement;
    expect(badge.className).toContain(`tv-badge-${tone}`);
    expect(badge.title).toBe(tooltip);
    expect(within(card("TALVORNCore")).getByText("v2.3.0")).toBeTruthy();
    expect(within(card("TALVORNCore")).getByText("Signed summary")).toBeTruthy();
  });

  it("a mod outside the signed set shows 'unmanaged', its own version and its description", async () => {
    mods = [ue4ssMod("MyHud", { version: "0.4", description: "Adds a HUD" })];
    code = codeModsStatus([codeMod("TALVORNCore", { integrity: "verified", installed_version: "2.3.0" })]);
    await show();
    const mine = within(card("MyHud"));
    expect(mine.getByText("unmanaged")).toBeTruthy();
    expect(mine.getByText("v0.4")).toBeTruthy();
    expect(mine.getByText("Adds a HUD")).toBeTruthy();
  });

  it("a mod the runtime's manifest lists is the launcher's, not 'unmanaged'; a signed code mod keeps its own mark", async () => {
    mods = [
      ue4ssMod("BPModLoaderMod", { runtime: true }),
      ue4ssMod("TALVORNCore", { runtime: true }),
      ue4ssMod("MyHud"),
    ];
    code = codeModsStatus([codeMod("TALVORNCore", { integrity: "modified", installed_version: "2.3.0" })]);
    await show();
    const runtime = within(card("BPModLoaderMod"));
    expect(runtime.queryByText("unmanaged")).toBeNull();
    const badge = runtime.getByText("UE4SS").closest(".tv-badge") as HTMLElement;
    expect(badge.className).toContain("tv-badge-blue");
    expect(badge.title).toContain("runtime's signed manifest");
    expect(within(card("TALVORNCore")).getByText("modified")).toBeTruthy();
    expect(within(card("MyHud")).getByText("unmanaged")).toBeTruthy();
  });

  it("a code mod with an update shows its version and an Update button to the Updates view", async () => {
    mods = [ue4ssMod("TALVORNCore")];
    code = codeModsStatus([
      codeMod("TALVORNCore", { integrity: "verified", installed_version: "1.0.0", version: "1.1.0", update_available: true }),
    ]);
    const frame = await show();
    const core = within(card("TALVORNCore"));
    expect(core.getByText("v1.1.0 available").className).toContain("tv-badge-gold");
    fireEvent.click(core.getByRole("button", { name: "Update" }));
    expect(frame.chooseView).toHaveBeenCalledWith("updates");
  });

  it.each([
    ["some of the set is not installed", codeModsStatus([codeMod("TALVORNCore")]), "No script mods installed — install any of the signed set below."],
    ["the set could not be reached", "Could not reach the release server", "No script mods installed. The signed set could not be reached; try again from Browse Hub."],
    ["everything of the set is installed", codeModsStatus([codeMod("TALVORNCore", { integrity: "verified" })]), "No script mods installed. The signed set could not be reached; try again from Browse Hub."],
  ])("with no mods and %s", async (_what, answer, text) => {
    code = answer;
    await show();
    expect(scriptSection().querySelector(".dashed-box")!.textContent).toBe(text);
  });

  it("shows the library's error in both sections", async () => {
    await show(testFrame({ hubLibrary: { error: "Cannot read the installed mods: bad JSON" } }));
    const notes = screen.getAllByText("Cannot read the installed mods: bad JSON");
    expect(notes.map((n) => n.closest("section")!.getAttribute("aria-labelledby"))).toEqual([
      "content-mods-title",
      "script-mods-title",
    ]);
  });
});

describe("available to install", () => {
  beforeEach(() => {
    mods = [ue4ssMod("TALVORNCore")];
    code = codeModsStatus([
      codeMod("TALVORNCore", { integrity: "verified", installed_version: "1.0.0" }),
      codeMod("FreeCam", { version: "0.9.0", category: "camera", summary: "Fly around" }),
      codeMod("DevConsole", { version: "1.2.0" }),
    ]);
  });

  const available = () => screen.getAllByTestId("available-mod");
  const installButton = (i: number) => within(available()[i]).getByRole("button") as HTMLButtonElement;

  it("lists the set's mods not installed here", async () => {
    await show();
    expect(screen.getByText("Available to install")).toBeTruthy();
    expect(available().map((c) => c.querySelector(".mod-card-name")!.textContent)).toEqual(["FreeCam", "DevConsole"]);
    const freeCam = within(available()[0]);
    expect(freeCam.getByText("v0.9.0")).toBeTruthy();
    expect(freeCam.getByText("camera").className).toContain("tv-badge-blue");
    expect(freeCam.getByText("Fly around")).toBeTruthy();
  });

  it("installs one at a time with the id only, then reloads without the spinner", async () => {
    const install = deferred<null>();
    fake.handle("code_mods_install", () => install.promise);
    await show();
    fireEvent.click(installButton(0));
    expect(fake.called("code_mods_install")).toEqual([{ id: "FreeCam" }]);
    expect(installButton(0).textContent).toBe("Installing…");
    expect(installButton(0).disabled).toBe(true);
    expect(installButton(1).disabled).toBe(true);

    code = codeModsStatus([
      codeMod("TALVORNCore", { integrity: "verified" }),
      codeMod("FreeCam", { integrity: "verified", installed_version: "0.9.0" }),
      codeMod("DevConsole"),
    ]);
    mods = [ue4ssMod("TALVORNCore"), ue4ssMod("FreeCam")];
    await act(async () => install.resolve(null));
    expect(screen.queryByRole("status")).toBeNull();
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(available()).toHaveLength(1);
    expect(installButton(0).disabled).toBe(false);
    expect(fake.called("get_install_status")).toHaveLength(2);
  });

  it("a view shown again while an install runs offers no second one, and reloads when it ends", async () => {
    const install = deferred<null>();
    fake.handle("code_mods_install", () => install.promise);
    await show();
    fireEvent.click(installButton(0));
    cleanup();
    await show();
    expect(installButton(0).textContent).toBe("Installing…");
    expect(installButton(0).disabled).toBe(true);
    expect(installButton(1).disabled).toBe(true);
    const loads = fake.called("get_install_status").length;
    await act(async () => install.resolve(null));
    expect(fake.called("code_mods_install")).toHaveLength(1);
    expect(installButton(0).disabled).toBe(false);
    expect(fake.called("get_install_status")).toHaveLength(loads + 1);
  });

  it("a failed install shows 'Could not install {id}: {error}' and frees the buttons", async () => {
    fake.handle("code_mods_install", () =>
      Promise.reject("The mods manifest signature does not verify against this launcher's key."),
    );
    await show();
    fireEvent.click(installButton(1));
    await act(async () => {});
    expect(
      screen.getByText(
        "Could not install DevConsole: The mods manifest signature does not verify against this launcher's key.",
      ),
    ).toBeTruthy();
    expect(installButton(1).textContent).toBe("Install");
    expect(installButton(0).disabled).toBe(false);
    expect(fake.called("get_install_status")).toHaveLength(1);
  });
});

describe("the head line and the foot", () => {
  it("'{n} update(s) available' opens the Updates view; 'Find more mods' opens Browse Hub", async () => {
    const frame = await show(testFrame({ updates: 1 }));
    fireEvent.click(screen.getByRole("button", { name: "1 update available" }));
    expect(frame.chooseView).toHaveBeenLastCalledWith("updates");
    fireEvent.click(screen.getByRole("button", { name: "Find more mods" }));
    expect(frame.chooseView).toHaveBeenLastCalledWith("browse");
  });

  it("hides the update button at zero", async () => {
    await show(testFrame({ updates: 0 }));
    expect(screen.queryByRole("button", { name: /available$/ })).toBeNull();
  });

  it("counts the update list, not the hub library's own list of content updates", async () => {
    await show(testFrame({ updates: 0, hubLibrary: { updates: [updateItem("a"), updateItem("b")] } }));
    expect(screen.queryByRole("button", { name: /available$/ })).toBeNull();
  });

  it("'Nothing installed yet.' with an empty profile and no script mods", async () => {
    const frame = await show();
    const foot = document.querySelector(".nothing-installed")!;
    expect(foot.textContent).toBe("Nothing installed yet. Browse the hub to get started.");
    fireEvent.click(within(foot as HTMLElement).getByRole("button", { name: "Browse the hub" }));
    expect(frame.chooseView).toHaveBeenCalledWith("browse");
  });

  it.each([
    ["a script mod", [ue4ssMod("Foo")], []],
    ["a content mod in the active profile", [], [{ slug: "warthog", enabled: true }]],
  ])("no foot with %s", async (_what, list, entries) => {
    mods = list;
    await show(
      testFrame({
        hubLibrary: {
          state: { installed: [], active: "Default", profiles: [{ name: "Default", entries }] },
        },
      }),
    );
    expect(document.querySelector(".nothing-installed")).toBeNull();
  });
});
