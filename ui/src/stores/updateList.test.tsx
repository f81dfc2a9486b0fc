import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdateItem, UpdateStatus } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import {
  codeMod,
  codeModsStatus,
  deferred,
  hubState,
  installedMod,
  toolInfo,
  updateItem,
} from "../test/records";
import type { LauncherUpdater } from "./launcherUpdater";
import { UNVERIFIED_SET_NOTE, useUpdateList, type UpdateList, type UpdateRow } from "./updateList";

const coreCurrent: UpdateStatus = {
  installed_version: "1.4.0",
  latest_version: "1.4.0",
  latest_ue4ss_version: "3.0.1",
  update_available: false,
  file_count: 40,
};

function updater(overrides: Partial<LauncherUpdater> = {}): LauncherUpdater {
  return {
    status: "idle",
    version: null,
    downloadedBytes: 0,
    totalBytes: 0,
    checkError: null,
    installError: null,
    handleInstall: vi.fn(async () => {}),
    dismiss: () => {},
    recheck: async () => {},
    ...overrides,
  };
}

let fake: FakeShell;
let list: UpdateList;
let applied: (readonly UpdateRow[])[];

function Probe({ u }: { u: LauncherUpdater }) {
  list = useUpdateList({ updater: u, onApplied: (rows) => applied.push(rows) });
  return null;
}

async function show(u: LauncherUpdater = updater()) {
  const view = render(<Probe u={u} />);
  await act(async () => {});
  return view;
}

const keys = () => list.rows.map((r) => r.key);

beforeEach(() => {
  applied = [];
  fake = installFakeShell({
    check_modpack_update: () => ({ ...coreCurrent, update_available: true, latest_version: "1.5.0" }),
    hub_check_updates: () => [updateItem("warthog")],
    code_mods_status: () =>
      codeModsStatus([
        codeMod("aim-assist", { update_available: true, installed_version: "0.9.0" }),
        codeMod("current"),
      ]),
    get_tools: () => [
      toolInfo({ update_available: true, installed_version: "1.0.0" }),
      toolInfo({ id: "no-latest", update_available: true, latest_version: null }),
    ],
    install_modpack: () => null,
    hub_install: () => ({ installed: [], profiles: [], active: "Default" }),
    code_mods_install: () => null,
    install_tool: () => null,
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

describe("collecting the rows", () => {
  it("lists the sources in order with their keys, names, versions, details and tasks", async () => {
    await show(updater({ status: "available", version: "0.18.0" }));
    expect(keys()).toEqual(["modpack", "content:warthog", "code:aim-assist", "tool:tag-editor", "launcher"]);
    expect(list.rows.map((r) => [r.name, r.from, r.to, r.detail])).toEqual([
      ["TALVORN core", "1.4.0", "1.5.0", "UE4SS 3.0.1 · 40 files. This is the framework every other mod runs on."],
      ["warthog mod", "1.0.0", "1.1.0", "Fixes"],
      ["aim-assist", "0.9.0", "1.0.0", "aim-assist summary"],
      ["TALVORN Tag Editor", "1.0.0", "1.2.0", null],
      ["TALVORN Launcher", null, "0.18.0", "Installs and restarts the launcher."],
    ]);
    expect(list.rows.map((r) => r.restarts)).toEqual([false, false, false, false, true]);
    expect(list.warnings).toEqual([]);

    await act(async () => {
      for (const row of list.rows.slice(0, 4)) await row.apply();
    });
    expect(fake.calls.filter((c) => c.name.includes("install"))).toEqual([
      { name: "install_modpack", args: { task: "modpack" } },
      { name: "hub_install", args: { slug: "warthog", releaseId: "rel-warthog-2", task: "content:warthog" } },
      { name: "code_mods_install", args: { id: "aim-assist", task: "code:aim-assist" } },
      { name: "install_tool", args: { id: "tag-editor", task: "tool:tag-editor" } },
    ]);
  });

  it("marks beta and repair rows; repair notes replace the changelog; an unverified set says it will refuse", async () => {
    fake.handle("hub_check_updates", () => [
      updateItem("beta", { channel: "beta" }),
      updateItem("broken", { latest_version: "1.0.0", repair: "Map files are missing from the cache" }),
    ]);
    fake.handle("code_mods_status", () => ({
      ...codeModsStatus([codeMod("aim-assist", { update_available: true, summary: "" })]),
      signature_verified: false,
    }));
    await show();
    const [, beta, broken, code] = list.rows;
    expect([beta.prerelease, beta.repair, broken.prerelease, broken.repair]).toEqual([true, false, false, true]);
    expect(broken.detail).toBe("Map files are missing from the cache");
    expect(code.detail).toBe(UNVERIFIED_SET_NOTE);
  });

  it("names each source that failed and keeps the rows of those that answered", async () => {
    for (const name of ["check_modpack_update", "code_mods_status", "get_tools"] as const) {
      fake.handle(name, () => {
        throw "offline";
      });
    }
    await show(updater({ checkError: "feed unreachable" }));
    expect(keys()).toEqual(["content:warthog"]);
    expect(list.warnings).toEqual([
      "the release server (core install)",
      "the signed code-mod set",
      "tool releases",
      "launcher releases",
    ]);
  });

  it("collects again when the self-updater changes, so a downloading launcher leaves the list", async () => {
    const view = await show(updater({ status: "available", version: "0.18.0" }));
    expect(keys()).toContain("launcher");
    view.rerender(<Probe u={updater({ status: "downloading", version: "0.18.0" })} />);
    await act(async () => {});
    expect(keys()).not.toContain("launcher");
    expect(fake.called("get_tools")).toHaveLength(2);
  });

  it("keeps the newest collect when an older one answers last", async () => {
    await show();
    const slow = deferred<UpdateItem[]>();
    fake.handle("hub_check_updates", () => slow.promise);
    let first!: Promise<void>;
    await act(async () => {
      first = list.refresh();
    });
    fake.handle("hub_check_updates", () => []);
    await act(async () => list.refresh());
    await act(async () => {
      slow.resolve([updateItem("stale")]);
      await first;
    });
    expect(keys()).not.toContain("content:stale");
    expect(list.loading).toBe(false);
  });
});

describe("applying rows", () => {
  it("runs one at a time, the launcher last, on past a failure, and hands over only successes", async () => {
    const install = vi.fn(async () => {});
    fake.handle("hub_install", () => {
      throw "Hash mismatch. Refusing to install.";
    });
    await show(updater({ status: "available", version: "0.18.0", handleInstall: install }));
    const before = fake.called("check_modpack_update").length;
    await act(async () => list.apply(["launcher", "tool:tag-editor", "nope", "content:warthog", "code:aim-assist"]));

    expect(list.runKeys).toEqual(["tool:tag-editor", "content:warthog", "code:aim-assist", "launcher"]);
    expect(fake.calls.map((c) => c.name).filter((n) => n.includes("install"))).toEqual([
      "install_tool",
      "hub_install",
      "code_mods_install",
    ]);
    expect(install).toHaveBeenCalledTimes(1);
    expect(list.statuses).toEqual({
      "tool:tag-editor": { state: "done" },
      "content:warthog": { state: "failed", error: "Hash mismatch. Refusing to install." },
      "code:aim-assist": { state: "done" },
      launcher: { state: "done" },
    });
    expect(applied.map((rows) => rows.map((r) => r.key))).toEqual([["tool:tag-editor", "code:aim-assist", "launcher"]]);
    expect(fake.called("check_modpack_update").length).toBe(before + 1);
    expect(list.applying).toBe(false);
  });

  it("keeps a failed row the collect no longer lists, with its text, until the next run or Check again", async () => {
    // The install was recorded, but its mirror failed: the hub no longer lists the update.
    fake.handle("hub_state", () => hubState([installedMod("warthog")]));
    fake.handle("hub_install", () => {
      fake.handle("hub_check_updates", () => []);
      fake.handle("hub_state", () => hubState([installedMod("warthog", { release_id: "rel-warthog-2" })]));
      throw "shader-pack: No such file or directory (os error 2)";
    });
    await show();
    await act(async () => list.apply(["content:warthog", "tool:tag-editor"]));
    const failed = "installed, but the game folder could not be brought up to date: shader-pack: No such file or directory (os error 2)";
    expect(list.statuses["content:warthog"]).toEqual({ state: "failed", error: failed });
    // Kept among the content rows, after the collected ones of its kind.
    expect(keys()).toEqual(["modpack", "content:warthog", "code:aim-assist", "tool:tag-editor"]);

    // Other collects keep it (the self-updater, the frame, a hub change).
    await act(async () => list.refresh());
    expect(keys()).toContain("content:warthog");
    // A run that starts lets go of the earlier run's failures.
    await act(async () => list.apply(["code:aim-assist"]));
    expect(keys()).not.toContain("content:warthog");

    fake.handle("install_modpack", () => {
      throw "Disk full";
    });
    fake.handle("check_modpack_update", () => coreCurrent);
    await act(async () => list.apply(["modpack"]));
    expect(keys()).toEqual(["modpack", "code:aim-assist", "tool:tag-editor"]);
    expect(list.statuses.modpack).toEqual({ state: "failed", error: "Disk full" });
    await act(async () => list.checkAgain());
    expect(keys()).toEqual(["code:aim-assist", "tool:tag-editor"]);
  });

  it("a run of the core announces the runtime change; a change from elsewhere collects again", async () => {
    const announced = vi.fn();
    window.addEventListener("talvorn-runtime-changed", announced);
    try {
      await show();
      const before = fake.called("check_modpack_update").length;
      await act(async () => list.apply(["modpack"]));
      expect(announced).toHaveBeenCalledTimes(1);
      // Only the run's own collect at its end.
      expect(fake.called("check_modpack_update")).toHaveLength(before + 1);
      await act(async () => window.dispatchEvent(new Event("talvorn-runtime-changed")));
      expect(fake.called("check_modpack_update")).toHaveLength(before + 2);
    } finally {
      window.removeEventListener("talvorn-runtime-changed", announced);
    }
  });

  it("drops a second apply while one runs, and keeps earlier statuses through the next run", async () => {
    const tool = deferred<null>();
    fake.handle("install_tool", () => tool.promise);
    fake.handle("install_modpack", () => {
      throw "Disk full";
    });
    await show();
    let run!: Promise<void>;
    await act(async () => {
      run = list.apply(["tool:tag-editor"]);
    });
    expect(list.applying).toBe(true);
    await act(async () => list.apply(["code:aim-assist"]));
    expect(fake.called("code_mods_install")).toHaveLength(0);
    await act(async () => {
      tool.resolve(null);
      await run;
    });
    await act(async () => list.apply(["modpack"]));
    expect(list.statuses["tool:tag-editor"]).toEqual({ state: "done" });
    expect(list.statuses.modpack).toEqual({ state: "failed", error: "Disk full" });
    expect(list.runKeys).toEqual(["modpack"]);
    expect(applied).toHaveLength(1);
  });
});
