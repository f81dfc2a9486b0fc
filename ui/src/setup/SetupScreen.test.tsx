import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InstallStatus } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { codeMod, codeModsStatus, deferred, installStatus } from "../test/records";
import { COMPLETION_DELAY_MS, SetupScreen, installTarget } from "./SetupScreen";

let fake: FakeShell;

beforeEach(() => {
  fake = installFakeShell({
    code_mods_status: () =>
      codeModsStatus([
        codeMod("TALVORNCore", { default: true, summary: "The launcher's core hooks" }),
        codeMod("DevConsole", { default: false }),
        codeMod("TALVORNLevelLoader", { default: true, summary: "Loads hub maps" }),
      ]),
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

const noRuntime = (overrides: Partial<InstallStatus> = {}) =>
  installStatus({ ue4ss_installed: false, modpack_enabled: false, ...overrides });
const installButton = () => screen.queryByRole("button", { name: "⬇ Install TALVORN Mods" });
const rowNames = () =>
  Array.from(document.querySelectorAll(".setup-row-name")).map((e) => e.textContent);
const bar = () => document.querySelector(".tv-progress-fill") as HTMLElement | null;
const progressLine = () => document.querySelector(".setup-progress-line")?.textContent ?? null;

describe("the install target", () => {
  it.each([
    ["the binaries folder", { binaries_path: "/g/Halo/Duvivorar/Binaries/WinGDK" }, "Target: /g/Halo/Duvivorar/Binaries/WinGDK/"],
    ["the root's Win64 folder", { binaries_path: null, install_path: "/g/Halo" }, "Target: /g/Halo/Duvivorar/Binaries/Win64/"],
    ["a Windows root", { binaries_path: null, install_path: "D:\\Games\\Halo" }, "Target: D:\\Games\\Halo\\Duvivorar\\Binaries\\Win64\\"],
    ["no folder", { binaries_path: null, install_path: null }, null],
  ])("from %s", async (_what, overrides, line) => {
    const status = noRuntime(overrides);
    expect(installTarget(status) === null ? null : `Target: ${installTarget(status)}`).toBe(line);
    render(<SetupScreen status={status} onCompleted={() => {}} />);
    await act(async () => {});
    expect(document.querySelector(".setup-target")?.textContent ?? null).toBe(line);
  });
});

describe("what gets installed", () => {
  it("lists the two fixed rows, then the signed set's default mods", async () => {
    render(<SetupScreen status={noRuntime()} onCompleted={() => {}} />);
    await waitFor(() => expect(rowNames()).toHaveLength(4));
    expect(rowNames()).toEqual([
      "UE4SS 3.0.1 (experimental d0107f63)",
      "AOB Signatures",
      "TALVORNCore",
      "TALVORNLevelLoader",
    ]);
    expect(screen.getByText("Loads hub maps")).toBeTruthy();
  });

  it("shows only the fixed rows when the set cannot be reached", async () => {
    fake.handle("code_mods_status", () => Promise.reject("code_mods_status is not available"));
    render(<SetupScreen status={noRuntime()} onCompleted={() => {}} />);
    await act(async () => {});
    expect(rowNames()).toEqual(["UE4SS 3.0.1 (experimental d0107f63)", "AOB Signatures"]);
  });
});

describe("installing", () => {
  it("shows the progress, completes on 'done' and reports completion 1.5 s after success", async () => {
    const install = deferred<null>();
    fake.handle("install_modpack", () => install.promise);
    const onCompleted = vi.fn();
    render(<SetupScreen status={noRuntime()} onCompleted={onCompleted} />);
    await act(async () => {});
    fireEvent.click(installButton()!);

    expect(fake.called("install_modpack")).toEqual([{}]);
    expect(installButton()).toBeNull();
    expect(screen.queryByText("What gets installed")).toBeNull();
    expect(bar()!.style.width).toBe("0%");
    expect(progressLine()).toBe("Starting installation...0%");

    await act(async () =>
      fake.emit("install-progress", { stage: "extracting", message: "Extracting: dwmapi.dll", percent: 62.4 }),
    );
    expect(bar()!.style.width).toBe("62.4%");
    expect(progressLine()).toBe("Extracting: dwmapi.dll62%");
    expect(bar()!.className).toContain("tv-progress-gold");

    // An event past 100 fills the bar and no more.
    await act(async () =>
      fake.emit("install-progress", { stage: "done", message: "Installation complete! All files verified.", percent: 130 }),
    );
    expect(bar()!.style.width).toBe("100%");
    expect(progressLine()).toBe("Installation complete! All files verified.100%");
    expect(bar()!.className).toContain("tv-progress-green");
    expect(screen.getByText("Installation complete! Loading mods...")).toBeTruthy();
    expect(installButton()).toBeNull();

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => install.resolve(null));
    act(() => vi.advanceTimersByTime(COMPLETION_DELAY_MS - 1));
    expect(onCompleted).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onCompleted).toHaveBeenCalledTimes(1);
  });

  it("a failure leaves the error box and the button, and the progress goes", async () => {
    fake.handle("install_modpack", () =>
      Promise.reject(
        "The runtime manifest signature does not verify against this launcher's key. Refusing to install anything from it.",
      ),
    );
    const onCompleted = vi.fn();
    render(<SetupScreen status={noRuntime()} onCompleted={onCompleted} />);
    await act(async () => {});
    fireEvent.click(installButton()!);
    await act(async () => {});
    const box = screen.getByRole("alert");
    expect(box.textContent).toBe(
      "Installation FailedThe runtime manifest signature does not verify against this launcher's key. Refusing to install anything from it.",
    );
    expect(bar()).toBeNull();
    expect(installButton()).not.toBeNull();
    expect(onCompleted).not.toHaveBeenCalled();

    // A second try clears the error.
    fake.handle("install_modpack", () => new Promise(() => {}));
    fireEvent.click(installButton()!);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("an install outlives the screen: a screen shown again shows it running and reports its success", async () => {
    const install = deferred<null>();
    fake.handle("install_modpack", () => install.promise);
    const first = vi.fn();
    const { unmount } = render(<SetupScreen status={noRuntime()} onCompleted={first} />);
    await act(async () => {});
    fireEvent.click(installButton()!);
    unmount();
    // The install keeps its progress while no screen is shown.
    await act(async () =>
      fake.emit("install-progress", { stage: "extracting", message: "Extracting: dwmapi.dll", percent: 40 }),
    );

    const second = vi.fn();
    render(<SetupScreen status={noRuntime()} onCompleted={second} />);
    await act(async () => {});
    expect(installButton()).toBeNull();
    expect(screen.queryByText("What gets installed")).toBeNull();
    expect(progressLine()).toBe("Extracting: dwmapi.dll40%");
    expect(fake.called("install_modpack")).toHaveLength(1);

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => install.resolve(null));
    expect(screen.getByText("Installation complete! Loading mods...")).toBeTruthy();
    act(() => vi.advanceTimersByTime(COMPLETION_DELAY_MS));
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
    // The install has ended: nothing listens for its progress any more.
    expect(fake.listenerCount("install-progress")).toBe(0);
  });

  it("a success while no screen is shown completes the next screen; a failure shows on it", async () => {
    const install = deferred<null>();
    fake.handle("install_modpack", () => install.promise);
    const { unmount } = render(<SetupScreen status={noRuntime()} onCompleted={() => {}} />);
    await act(async () => {});
    fireEvent.click(installButton()!);
    unmount();
    await act(async () => install.resolve(null));
    const onCompleted = vi.fn();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    render(<SetupScreen status={noRuntime()} onCompleted={onCompleted} />);
    await act(async () => {});
    expect(screen.getByText("Installation complete! Loading mods...")).toBeTruthy();
    act(() => vi.advanceTimersByTime(COMPLETION_DELAY_MS));
    expect(onCompleted).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
    cleanup();

    // Reported once: a later screen offers the install again.
    render(<SetupScreen status={noRuntime()} onCompleted={() => {}} />);
    await act(async () => {});
    expect(installButton()).not.toBeNull();
    fake.handle("install_modpack", () => Promise.reject("Cannot reach the release server"));
    fireEvent.click(installButton()!);
    cleanup();
    await act(async () => {});
    render(<SetupScreen status={noRuntime()} onCompleted={() => {}} />);
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe("Installation FailedCannot reach the release server");
    expect(installButton()).not.toBeNull();
  });

  it("takes the progress of its own install only, and announces the runtime change", async () => {
    const install = deferred<null>();
    fake.handle("install_modpack", () => install.promise);
    const announced = vi.fn();
    window.addEventListener("talvorn-runtime-changed", announced);
    try {
      render(<SetupScreen status={noRuntime()} onCompleted={() => {}} />);
      await act(async () => {});
      // Nobody's install runs: a map pack's "done" does not complete the screen.
      await act(async () => fake.emit("install-progress", { stage: "done", message: "x", percent: 100 }));
      expect(installButton()).not.toBeNull();
      fireEvent.click(installButton()!);
      // Other installs' events: the official maps' steps, a hub mod install that waits.
      for (const foreign of [
        { stage: "multiplayer", message: "Installing Map 1", percent: 90 },
        { stage: "halo2-maps", message: "Installing Map 2", percent: 50 },
        { stage: "waiting", message: "Waiting for another install to finish", percent: 0 },
      ]) {
        await act(async () => fake.emit("install-progress", foreign));
        expect(progressLine()).toBe("Starting installation...0%");
      }
      expect(announced).not.toHaveBeenCalled();
      await act(async () => install.resolve(null));
      expect(announced).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener("talvorn-runtime-changed", announced);
    }
  });
});
