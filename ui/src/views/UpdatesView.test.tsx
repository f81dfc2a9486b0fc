import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdaterEvent } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { deferred, toolInfo, updateItem } from "../test/records";
import { renderInFrame } from "../test/renderInFrame";
import { progressLine, UpdatesView } from "./UpdatesView";

const View = UpdatesView!;
let fake: FakeShell;

beforeEach(() => {
  fake = installFakeShell({
    check_modpack_update: () => {
      throw "Cannot reach the release server";
    },
    hub_check_updates: () => [],
    code_mods_status: () => ({ set_version: "1", signature_verified: true, mods: [] }),
    get_tools: () => [],
    install_tool: () => null,
    hub_install: () => ({ installed: [], profiles: [], active: "Default" }),
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

async function show() {
  const result = renderInFrame(View, { at: "updates" });
  await act(async () => {});
  return result;
}

const row = (key: string) => within(screen.getByTestId(`update-${key}`));
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

function offerLauncher(version = "0.18.0") {
  fake.shell.updater.check = async () => ({ version });
}

describe("the list", () => {
  it("only the launcher with the core unreachable: one update, the core named as unchecked", async () => {
    offerLauncher();
    await show();
    expect(heading()).toBe("1 update available");
    expect(document.querySelector(".updates-warning")!.textContent).toBe(
      "Could not check the release server (core install). Anything listed below is still accurate.",
    );
    const launcher = row("launcher");
    expect(launcher.getByText("restarts").getAttribute("title")).toBe("The launcher will restart itself");
    expect(launcher.getByText("Launcher")).toBeTruthy();
    expect(screen.getByTestId("update-launcher").querySelector(".update-version")!.textContent).toBe("v0.18.0");
    expect(screen.getByRole("button", { name: "Update all (1)" })).toBeTruthy();
    // The sidebar's badge counts the same rows.
    expect(screen.getByTitle("1 update available").textContent).toBe("1");
  });

  it.each([
    [true, "Could not check every source", "Nothing out of date among the sources that answered."],
    [false, "Everything is up to date", "Nothing to do. Your install matches what is published."],
  ])("with no rows (a source failed: %s) says %s", async (failing, title, box) => {
    if (!failing) fake.handle("check_modpack_update", () => ({
      installed_version: "1", latest_version: "1", latest_ue4ss_version: "3", update_available: false, file_count: 1,
    }));
    await show();
    expect(heading()).toBe(title);
    expect(screen.getByText(box)).toBeTruthy();
  });

  it("a repair row shows only the version it fetches again, and its reason as notes; one row's notes open at a time", async () => {
    fake.handle("hub_check_updates", () => [
      updateItem("broken", { latest_version: "1.0.0", repair: "Map files are missing\nfrom the cache" }),
      updateItem("beta", { channel: "beta", changelog: "New vehicles" }),
    ]);
    await show();
    const broken = screen.getByTestId("update-content:broken");
    expect(broken.querySelector(".update-version")!.textContent).toBe("v1.0.0");
    expect(row("content:broken").getByText("repair")).toBeTruthy();
    expect(row("content:beta").getByText("beta")).toBeTruthy();
    expect(screen.getByTestId("update-content:beta").querySelector(".update-version")!.textContent).toBe(
      "v1.0.0 → v1.1.0",
    );

    fireEvent.click(row("content:broken").getByRole("button", { name: "Notes" }));
    expect(broken.querySelector(".update-notes")!.textContent).toBe("Map files are missing\nfrom the cache");
    fireEvent.click(row("content:beta").getByRole("button", { name: "Notes" }));
    expect(broken.querySelector(".update-notes")).toBeNull();
    expect(row("content:beta").getByText("New vehicles")).toBeTruthy();
    expect(row("content:beta").getByRole("button", { name: "Hide notes" })).toBeTruthy();
  });
});

describe("selection and runs", () => {
  beforeEach(() => {
    fake.handle("get_tools", () => [toolInfo({ update_available: true, installed_version: "1.0.0" })]);
    fake.handle("hub_check_updates", () => [updateItem("warthog")]);
  });

  it("applies the selected rows; every collect selects all rows again", async () => {
    await show();
    fireEvent.click(screen.getByRole("checkbox", { name: "Update warthog mod" }));
    const apply = screen.getByRole("button", { name: "Update selected (1)" });
    await act(async () => fireEvent.click(apply));
    expect(fake.called("hub_install")).toHaveLength(0);
    expect(fake.called("install_tool")).toEqual([{ id: "tag-editor", task: "tool:tag-editor" }]);
    // The run's collect replaced the rows: all selected again.
    expect(screen.getByRole("button", { name: "Update all (2)" })).toBeTruthy();
    expect(row("tool:tag-editor").getByText("Updated")).toBeTruthy();
  });

  it("a failed row gets its error, an error note naming it, and a Retry of just that row", async () => {
    fake.handle("hub_install", () => {
      throw "Hash mismatch. Refusing to install.";
    });
    await show();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update all (2)" })));
    expect(document.querySelector(".tv-error-note")!.textContent).toBe(
      "warthog mod failed: Hash mismatch. Refusing to install.",
    );
    expect(row("content:warthog").getByText("Hash mismatch. Refusing to install.")).toBeTruthy();
    fake.handle("hub_install", () => ({ installed: [], profiles: [], active: "Default" }));
    await act(async () => fireEvent.click(row("content:warthog").getByRole("button", { name: "Retry" })));
    expect(fake.called("hub_install")).toHaveLength(2);
    expect(fake.called("install_tool")).toHaveLength(1);
    expect(document.querySelector(".tv-error-note")).toBeNull();
  });

  it("while a row runs: the busy button, its rate from the sampler, the panel; bytes after it is done", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    const install = deferred<null>();
    fake.handle("install_tool", () => install.promise);
    await show();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update all (2)" })));
    expect(screen.getByRole("button", { name: /Updating…/ })).toHaveProperty("disabled", true);
    expect(screen.getByText("Waiting for the first bytes…")).toBeTruthy();
    expect(row("tool:tag-editor").getByText("Starting…")).toBeTruthy();
    await act(async () => {
      fake.emit("transfer", { task: "tool:tag-editor", received: 1024 * 1024, total: 4 * 1024 * 1024, written: 0 });
      vi.advanceTimersByTime(500);
    });
    expect(row("tool:tag-editor").getByText("2.0 MB/s")).toBeTruthy();
    expect(row("tool:tag-editor").getByText("1.0 MB / 4.0 MB · 25%")).toBeTruthy();
    expect(row("tool:tag-editor").getByText("0:02 left")).toBeTruthy();
    expect(screen.getByText("Updating 2 of 2 · 62%")).toBeTruthy();
    await act(async () => {
      install.resolve(null);
    });
    expect(row("tool:tag-editor").getByText("Updated · 1.0 MB")).toBeTruthy();
    expect(screen.getByText("2 of 2 updated")).toBeTruthy();
    expect(screen.getByText("Finished")).toBeTruthy();
  });
});

describe("a hub mod's row that waits for another install", () => {
  it("says so on its progress line until its bytes come", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    fake.handle("hub_check_updates", () => [updateItem("warthog")]);
    const install = deferred<null>();
    fake.handle("hub_install", () => install.promise as never);
    await show();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update all (1)" })));
    const waiting = "Waiting for another install to finish";
    await act(async () => fake.emit("install-progress", { stage: "waiting", message: waiting, percent: 0 }));
    expect(row("content:warthog").getByText(waiting)).toBeTruthy();
    // The install goes on: its task's bytes replace the wait.
    await act(async () => {
      fake.emit("transfer", { task: "content:warthog", received: 1024 * 1024, total: 4 * 1024 * 1024, written: 0 });
      vi.advanceTimersByTime(500);
    });
    expect(row("content:warthog").queryByText(waiting)).toBeNull();
    expect(row("content:warthog").getByText("1.0 MB / 4.0 MB · 25%")).toBeTruthy();
    await act(async () => install.resolve(null));
    expect(row("content:warthog").getByText("Updated · 1.0 MB")).toBeTruthy();
  });
});

describe("the running row's progress line", () => {
  const MB = 1024 * 1024;
  it.each([
    ["no record", undefined, "Starting…", 0, true, null],
    ["nothing yet, no total", { received: 0, total: null, written: 0, rate: 0 }, "Starting…", 0, true, null],
    ["unknown total", { received: 3 * MB, total: null, written: 0, rate: 2 * MB }, "3.0 MB", 100, true, null],
    ["known total", { received: MB, total: 3 * MB, written: 0, rate: MB }, "1.0 MB / 3.0 MB · 33%", 33, false, "0:02 left"],
    ["slow", { received: MB, total: 3 * MB, written: 0, rate: 1000 }, "1.0 MB / 3.0 MB · 33%", 33, false, null],
    ["all received", { received: 3 * MB, total: 3 * MB, written: 0, rate: MB }, "Installing · 3.0 MB", 100, true, null],
  ])("%s", (_name, task, text, percent, pulse, left) => {
    const line = progressLine(task);
    expect({ ...line, percent: Math.round(line.percent) }).toEqual({ text, percent, pulse, left });
  });
});

describe("the launcher's own update", () => {
  const banner = () => screen.queryByRole("region", { name: "Launcher update" });

  it("a failed check is only logged, and the view names launcher releases as unchecked", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.shell.updater.check = async () => {
      throw "feed unreachable";
    };
    await show();
    expect(logged).toHaveBeenCalledWith("Update check failed:", "feed unreachable");
    expect(banner()).toBeNull();
    expect(document.querySelector(".updates-warning")!.textContent).toContain("launcher releases");
  });

  it("installs from the banner, showing a percentage only with a known size", async () => {
    offerLauncher();
    let send!: (e: UpdaterEvent) => void;
    const done = deferred<null>();
    fake.shell.updater.downloadAndInstall = (onEvent) => {
      send = onEvent;
      return done.promise;
    };
    await show();
    expect(banner()!.textContent).toContain("Update Available: v0.18.0");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update Now" })));
    await act(async () => {
      send({ event: "Started", data: { contentLength: null } });
      send({ event: "Progress", data: { chunkLength: 500 } });
    });
    expect(banner()!.textContent).toBe("Update Available: v0.18.0Downloading...");
    await act(async () => {
      send({ event: "Started", data: { contentLength: 2000 } });
      send({ event: "Progress", data: { chunkLength: 500 } });
    });
    expect(banner()!.textContent).toContain("v0.18.0 (50%)");
    // The launcher row left the list once downloading began.
    expect(screen.queryByTestId("update-launcher")).toBeNull();
    await act(async () => {
      send({ event: "Finished" });
      done.resolve(null);
    });
    expect(banner()!.textContent).toContain("Restarting launcher...");
  });

  it("the launcher row's download reaches the transfer panel through the local feed", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    offerLauncher();
    let send!: (e: UpdaterEvent) => void;
    fake.shell.updater.downloadAndInstall = (onEvent) => {
      send = onEvent;
      return new Promise(() => {});
    };
    await show();
    await act(async () => fireEvent.click(row("launcher").getByRole("button", { name: "Update" })));
    await act(async () => {
      send({ event: "Started", data: { contentLength: 2000 } });
      send({ event: "Progress", data: { chunkLength: 1000 } });
      vi.advanceTimersByTime(500);
    });
    // A downloading launcher has left the list; the panel counts its bytes.
    expect(screen.queryByTestId("update-launcher")).toBeNull();
    expect(screen.getByText("Downloading")).toBeTruthy();
    const figures = Array.from(document.querySelectorAll(".transfer-figure")).map((f) => f.textContent);
    expect(figures).toContain("Total1000 B");
    expect(figures).toContain("Current2 KB/s");
  });

  it("a failed install offers Retry Update, leaves the list and keeps the pill", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    offerLauncher();
    fake.shell.updater.downloadAndInstall = async () => {
      throw "signature does not verify";
    };
    await show();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update Now" })));
    expect(logged).toHaveBeenCalledWith("Failed to install update:", "signature does not verify");
    expect(within(banner()!).getByRole("button", { name: "Retry Update" })).toBeTruthy();
    expect(screen.queryByTestId("update-launcher")).toBeNull();

    expect(screen.getByRole("button", { name: "Launcher v0.18.0 available" })).toBeTruthy();
  });

  it("a launcher row that fails in a run stays listed with its text, and the banner says why", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    offerLauncher();
    fake.shell.updater.downloadAndInstall = async () => {
      throw "signature does not verify";
    };
    await show();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update all (1)" })));
    await act(async () => {});
    expect(heading()).toBe("1 update available");
    expect(screen.getByText("TALVORN Launcher failed: signature does not verify")).toBeTruthy();
    expect(row("launcher").getByText("signature does not verify").className).toContain("text-red");
    expect(row("launcher").getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(within(banner()!).getByText("signature does not verify")).toBeTruthy();
    expect(within(banner()!).getByRole("button", { name: "Retry Update" })).toBeTruthy();

    // Check again lets go of the last run's failure; the banner keeps it until a retry.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check again" })));
    expect(screen.queryByTestId("update-launcher")).toBeNull();
    expect(heading()).toBe("Could not check every source");
    expect(within(banner()!).getByText("signature does not verify")).toBeTruthy();
    fake.shell.updater.downloadAndInstall = () => new Promise(() => {});
    await act(async () => fireEvent.click(within(banner()!).getByRole("button", { name: "Retry Update" })));
    expect(within(banner()!).queryByText("signature does not verify")).toBeNull();
  });

  it("Dismiss hides the banner and the launcher row; the pill stays", async () => {
    offerLauncher();
    await show();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Dismiss" })));
    expect(banner()).toBeNull();
    expect(screen.queryByTestId("update-launcher")).toBeNull();
    expect(screen.getByRole("button", { name: "Launcher v0.18.0 available" })).toBeTruthy();
  });
});
