import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DamagedItem, HubState, PreflightItem, PreflightReport, PreflightRow, UnsupportedMod } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { deferred, hubState, installedMod } from "../test/records";
import { renderInFrame } from "../test/renderInFrame";
import { mergeCheckRow, type CheckEntry } from "./checkList";
import { useLaunchGuard, type LaunchGuard } from "./LaunchGuard";

let fake: FakeShell;
let guard: LaunchGuard;
let report: PreflightReport;
let damaged: DamagedItem[];
let running: boolean[];

function Probe() {
  guard = useLaunchGuard();
  return null;
}

const item = (kind: PreflightItem["kind"], id: string, extra: Partial<PreflightItem> = {}): PreflightItem => ({
  kind,
  id,
  name: `Name ${id}`,
  installed: "1.0.0",
  latest: "1.1.0",
  release_id: kind === "content" ? `rel-${id}` : null,
  repair: false,
  ...extra,
});
const damage = (kind: DamagedItem["kind"], id: string): DamagedItem => ({
  kind,
  id,
  name: `Name ${id}`,
  detail: "2 files changed",
  release_id: null,
});
const foreign = (name: string, kind = "pak"): UnsupportedMod => ({
  kind,
  name,
  files: [`${name}.pak`, `${name}.utoc`],
  bytes: 3 * 1024 * 1024,
});

beforeEach(() => {
  report = { checked_at: 1, items: [], unreachable: [], unsupported: [] };
  damaged = [];
  running = [];
  fake = installFakeShell({
    game_is_running: () => running.shift() ?? false,
    unsupported_restore: () => null,
    preflight_check: () => report,
    preflight_verify: () => damaged,
    unsupported_set_aside: () => ({ moved: [], failed: [] }),
    install_modpack: () => null,
    code_mods_install: () => null,
    hub_install: () => ({ installed: [], profiles: [], active: "Default" }),
    launch_game: () => null,
  });
  renderInFrame(Probe);
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

const INSTALLS = new Set(["hub_install", "install_modpack", "code_mods_install"]);
const dialog = () => screen.queryByRole("dialog", { name: "Before you play" });
// The frame's own start-up reads (settings, the hub sign-in and library, the crash list) are left
// out.
const names = () =>
  fake.calls
    .map((c) => c.name)
    .filter((n) => !/^(take_pending_link|get_|check_|hub_check|code_mods_status|hub_session_check$|hub_api$|hub_state$|crash_list$)/.test(n));

/** Starts a run and lets it go as far as it goes by itself; answers the caller's promise. */
async function start(update = false): Promise<{ answer: Promise<boolean> }> {
  let answer!: Promise<boolean>;
  await act(async () => {
    answer = guard.run({ launch: () => fake.shell.invoke("launch_game", {}), update });
    answer.catch(() => {}); // a rejection is looked at later by the test
  });
  return { answer };
}

async function click(name: string) {
  await act(async () => fireEvent.click(within(dialog()!).getByRole("button", { name })));
}

describe("a run", () => {
  it("while the game runs, launches at once without any check", async () => {
    running = [true];
    expect(await (await start()).answer).toBe(true);
    expect(names()).toEqual(["game_is_running", "launch_game"]);
    expect(dialog()).toBeNull();
  });

  it("with nothing to do, restores set-aside mods, checks, and launches without a review", async () => {
    expect(await (await start()).answer).toBe(true);
    expect(names()).toEqual(["game_is_running", "unsupported_restore", "preflight_check", "preflight_verify", "launch_game"]);
    expect(dialog()).toBeNull();
  });

  it("counts a failed check as nothing found, naming it as unreachable, and a failed file check as no damage", async () => {
    fake.handle("preflight_check", () => {
      throw "Game not found";
    });
    damaged = [damage("code", "aim")];
    const { answer } = await start();
    expect(dialog()!.textContent).toContain("Could not check Game not found.");
    expect(dialog()!.textContent).toContain("Name aim: 2 files changed");
    await click("Launch without updating");
    expect(await answer).toBe(true);

    fake.handle("preflight_check", () => report);
    fake.handle("preflight_verify", () => {
      throw "Game not found";
    });
    expect(await (await start()).answer).toBe(true);
    expect(fake.called("launch_game")).toHaveLength(2);
  });

  it("Escape while checking answers false, and the stale run never reopens the dialog", async () => {
    const check = deferred<PreflightReport>();
    fake.handle("preflight_check", () => check.promise);
    const { answer } = await start();
    expect(dialog()!.textContent).toContain("Getting ready");
    await act(async () => fireEvent.keyDown(window, { key: "Escape" }));
    expect(dialog()).toBeNull();
    expect(await answer).toBe(false);
    await act(async () => check.resolve({ ...report, items: [item("core", "core")] }));
    expect(dialog()).toBeNull();
    expect(fake.called("launch_game")).toHaveLength(0);
  });

  it("a newer request answers the older one with false and runs instead", async () => {
    const first = deferred<PreflightReport>();
    fake.handle("preflight_check", () => first.promise);
    const { answer: older } = await start();
    fake.handle("preflight_check", () => report);
    const { answer: newer } = await start();
    expect(await older).toBe(false);
    expect(await newer).toBe(true);
    await act(async () => first.resolve({ ...report, items: [item("core", "core")] }));
    expect(dialog()).toBeNull();
    expect(fake.called("launch_game")).toHaveLength(1);
  });

  it("a failed launch step shows the error and rejects the caller", async () => {
    fake.handle("launch_game", () => {
      throw "The chosen executable does not exist";
    });
    const { answer } = await start();
    await expect(answer).rejects.toBe("The chosen executable does not exist");
    expect(dialog()!.textContent).toContain("The game did not start");
    expect(dialog()!.querySelector(".tv-error-note")!.textContent).toBe("The chosen executable does not exist");
    await click("Close");
    expect(dialog()).toBeNull();
  });
});

describe("the review and its steps", () => {
  it("offers only the update of a damaged mod that has one; runs repairs, then updates, rechecks and launches", async () => {
    report.items = [item("content", "warthog"), item("core", "core", { installed: null, latest: "1.5.0" })];
    damaged = [damage("content", "warthog"), damage("code", "aim")];
    const { answer } = await start();
    const text = dialog()!.textContent!;
    expect(text).toContain("2 updates");
    expect(text).toContain("1.0.0 → 1.1.0");
    expect(text).toContain("? → 1.5.0");
    expect(text).toContain("Damaged installs");
    expect(text).toContain("Name aim: 2 files changed");
    expect(text).not.toContain("Name warthog: 2 files changed");
    damaged = [];
    await click("Update and launch");
    expect(await answer).toBe(true);
    expect(fake.calls.filter((c) => INSTALLS.has(c.name)).map((c) => [c.name, c.args])).toEqual([
      ["code_mods_install", { id: "aim", task: "repair:code:aim" }],
      ["hub_install", { slug: "warthog", releaseId: "rel-warthog", task: "update:content:warthog" }],
      ["install_modpack", { task: "update:core:core" }],
    ]);
    expect(fake.called("preflight_verify")).toHaveLength(2);
    // The frame refreshed the update list after the guard's updates.
    expect(fake.called("check_modpack_update").length).toBeGreaterThanOrEqual(2);
  });

  it("two foreign mods, box left on, launch without updating: one set-aside step, no recheck", async () => {
    report.items = [item("code", "aim")];
    report.unsupported = [foreign("Skins"), foreign("Lua Tweaks", "ue4ss")];
    const { answer } = await start();
    const box = dialog()!.querySelector(".guard-foreign")!;
    expect(box.querySelector("h3")!.textContent).toBe("2 mods TALVORN did not install");
    expect(Array.from(box.querySelectorAll("li")).map((li) => [li.textContent, li.getAttribute("title")])).toEqual([
      ["Skins (pak, 3 MB)", "Skins.pak\nSkins.utoc"],
      ["Lua Tweaks (UE4SS mod, 3 MB)", "Lua Tweaks.pak\nLua Tweaks.utoc"],
    ]);
    const step = deferred<{ moved: unknown[]; failed: string[] }>();
    fake.handle("unsupported_set_aside", () => step.promise);
    await click("Launch without updating");
    expect(dialog()!.querySelector("[data-step=set-aside]")!.textContent).toContain("Move 2 unsupported mods aside");
    await act(async () => step.resolve({ moved: [], failed: [] }));
    expect(await answer).toBe(true);
    expect(fake.called("code_mods_install")).toHaveLength(0);
    expect(fake.called("preflight_verify")).toHaveLength(1);
  });

  it("unticking the box launches without moving anything; the box is ticked again on the next run", async () => {
    report.unsupported = [foreign("Skins")];
    const { answer } = await start();
    fireEvent.click(within(dialog()!).getByRole("checkbox"));
    await click("Launch");
    expect(await answer).toBe(true);
    expect(fake.called("unsupported_set_aside")).toHaveLength(0);
    await start();
    expect((within(dialog()!).getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
  });

  it("a failed step is shown with its error and the rest still run; then Launch anyway or Close", async () => {
    report.items = [item("core", "core"), item("code", "aim")];
    report.unsupported = [foreign("Skins")];
    fake.handle("install_modpack", () => {
      throw "Disk full";
    });
    fake.handle("unsupported_set_aside", () => ({ moved: [], failed: ["Skins.pak", "Skins.utoc"] }));
    const { answer } = await start();
    await click("Update and launch");
    const text = dialog()!.textContent!;
    expect(text).toContain("Some steps failed");
    expect(text).toContain("3 of 3 done");
    expect(text).toContain("Disk full");
    expect(text).toContain("2 files could not be moved (is the game running?): Skins.pak");
    expect(fake.called("code_mods_install")).toHaveLength(1);
    expect(fake.called("launch_game")).toHaveLength(0);
    await click("Launch anyway");
    expect(await answer).toBe(true);
  });

  it("an update installed whose mirror failed is told apart from a failed install", async () => {
    report.items = [item("content", "warthog"), item("content", "hog")];
    let installed = [installedMod("warthog", { release_id: "rel-old" }), installedMod("hog", { release_id: "rel-old" })];
    fake.handle("hub_state", () => hubState(installed));
    fake.handle("hub_install", ({ slug, releaseId }) => {
      // warthog's install is recorded, then the mirror fails on another mod's files; hog's
      // download fails before anything is recorded.
      if (slug === "warthog") installed = [installedMod("warthog", { release_id: releaseId! }), installed[1]];
      throw slug === "warthog" ? "shader-pack: No such file or directory (os error 2)" : "Download hash mismatch. Refusing to install.";
    });
    const { answer } = await start();
    await click("Update and launch");
    const step = (key: string) => dialog()!.querySelector(`[data-step='${key}']`)!;
    expect(step("update:content:warthog").getAttribute("data-state")).toBe("warn");
    expect(step("update:content:warthog").querySelector(".guard-mark")!.textContent).toBe("!");
    expect(step("update:content:warthog").querySelector(".guard-step-error")!.textContent).toBe(
      "installed, but the game folder could not be brought up to date: shader-pack: No such file or directory (os error 2)",
    );
    expect(step("update:content:hog").getAttribute("data-state")).toBe("failed");
    expect(step("update:content:hog").querySelector(".guard-step-error")!.textContent).toBe(
      "Download hash mismatch. Refusing to install.",
    );
    expect(dialog()!.textContent).toContain("2 of 2 done");
    // The update that landed counts as applied: the frame collects the update list again.
    expect(fake.called("check_modpack_update").length).toBeGreaterThanOrEqual(2);
    expect(fake.called("launch_game")).toHaveLength(0);
    await click("Close");
    expect(await answer).toBe(false);
  });

  it("a mod's update that waits for another install says so in its step until its bytes come", async () => {
    report.items = [item("content", "warthog")];
    const held = deferred<HubState>();
    fake.handle("hub_install", () => held.promise);
    const { answer } = await start();
    await click("Update and launch");
    const step = () => dialog()!.querySelector("[data-step='update:content:warthog']")!;
    const waiting = "Waiting for another install to finish";
    await act(async () => fake.emit("install-progress", { stage: "waiting", message: waiting, percent: 0 }));
    expect(step().getAttribute("data-state")).toBe("running");
    expect(step().querySelector(".guard-step-transfer")!.textContent).toBe(waiting);
    await act(async () =>
      fake.emit("transfer", { task: "update:content:warthog", received: 2048, total: null, written: 0 }),
    );
    expect(step().textContent).not.toContain(waiting);
    await act(async () => held.resolve(hubState([])));
    expect(await answer).toBe(true);
  });

  it("a recheck that still finds damage offers Launch anyway", async () => {
    report.items = [item("core", "core", { repair: true, latest: "1.4.0" })];
    const { answer } = await start();
    expect(dialog()!.textContent).toContain("v1.4.0 again (files missing)");
    damaged = [damage("core", "core")];
    await click("Update and launch");
    expect(dialog()!.textContent).toContain("Some files still differ");
    expect(dialog()!.textContent).toContain("Name core: 2 files changed");
    await click("Close");
    expect(await answer).toBe(false);
    expect(fake.called("launch_game")).toHaveLength(0);
  });
});

describe("update mode", () => {
  it("waits for the game to close, asking every 2 seconds, then updates without asking and launches", async () => {
    vi.useFakeTimers();
    running = [true, true];
    report.items = [item("core", "core")];
    const { answer } = await start(true);
    expect(dialog()!.textContent).toContain("Updating TALVORN");
    expect(fake.called("game_is_running")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(fake.called("game_is_running")).toHaveLength(2);
    expect(fake.called("preflight_check")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(await answer).toBe(true);
    expect(fake.called("install_modpack")).toEqual([{ task: "update:core:core" }]);
    expect(fake.called("preflight_verify")).toHaveLength(2);
  });

  it("with foreign mods present shows the review", async () => {
    report.items = [item("core", "core")];
    report.unsupported = [foreign("Skins")];
    await start(true);
    expect(dialog()!.textContent).toContain("Before you play");
    expect(fake.called("install_modpack")).toHaveLength(0);
  });
});

describe("the check list", () => {
  const row = (key: string, state: PreflightRow["state"] = "pending", group = "updates"): PreflightRow => ({
    group,
    key,
    label: key,
    state,
    detail: null,
  });
  const shape = (list: CheckEntry[]) => list.map((e) => `${e.parent ? "  " : ""}${e.row.key}:${e.row.state}`);

  it("nests rows under an existing parent key, after its children, and replaces known keys in place", () => {
    let list: CheckEntry[] = [];
    for (const r of [
      row("core"),
      row("code"),
      row("content:warthog"),
      row("code:aim", "warn"),
      row("files:code", "running", "files"),
      row("code:zoom", "ok"),
      row("files:code:aim", "ok", "files"),
      row("files:warthog", "ok", "files"),
      row("code", "ok"),
      row("code:aim", "ok"),
    ]) {
      list = mergeCheckRow(list, r);
    }
    expect(shape(list)).toEqual([
      "core:pending",
      "code:ok",
      "  code:aim:ok",
      "  code:zoom:ok",
      "content:warthog:pending",
      "files:code:running",
      "  files:code:aim:ok",
      "files:warthog:ok",
    ]);
  });

  it("shows live rows grouped with their counts and the running labels", async () => {
    const check = deferred<PreflightReport>();
    fake.handle("preflight_check", () => check.promise);
    await start();
    expect(dialog()!.textContent).toContain("Starting…");
    await act(async () => {
      fake.emit("preflight-progress", row("unsupported", "ok", "mods"));
      fake.emit("preflight-progress", { ...row("core", "running"), label: "TALVORN core (UE4SS)" });
      fake.emit("preflight-progress", { ...row("code", "warn"), detail: "1 behind" });
      fake.emit("preflight-progress", row("code:aim", "warn"));
    });
    const d = dialog()!;
    expect(d.querySelector(".guard-count")!.textContent).toBe("3 of 4 checked · TALVORN core (UE4SS)");
    expect(Array.from(d.querySelectorAll(".guard-group h4")).map((h) => h.textContent)).toEqual([
      "Updates 2/3",
      "Other mods 1/1",
    ]);
    expect(d.querySelector("[data-key='code:aim']")!.className).toContain("guard-check-child");
    expect(d.querySelector("[data-key='code'] .guard-check-detail")!.getAttribute("title")).toBe("1 behind");
  });
});
