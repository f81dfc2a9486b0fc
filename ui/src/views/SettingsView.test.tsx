import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BuildInfo, LauncherSettings } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import {
  buildInfo,
  deferred,
  installStatus,
  launcherSettings,
  pathCheck,
} from "../test/records";
import { renderInFrame } from "../test/renderInFrame";
import { SAVED_NOTICE_MS, SettingsView } from "./SettingsView";

const View = SettingsView!;
let fake: FakeShell;
let settings: LauncherSettings;
let build: BuildInfo;

beforeEach(() => {
  settings = launcherSettings();
  build = buildInfo();
  fake = installFakeShell({
    get_settings: () => settings,
    get_build_info: () => build,
    get_install_status: () => installStatus(),
    save_settings: () => null,
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

async function show() {
  render(<View />);
  await act(async () => {});
}

const radio = (name: RegExp) => screen.getByRole("radio", { name }) as HTMLInputElement;
const exeField = () => screen.queryByRole("textbox", { name: "Game executable" }) as HTMLInputElement | null;
const saveButton = () =>
  screen.getByRole("button", { name: /^(Save Settings|Saving…)$/ }) as HTMLButtonElement;
const saveRow = () => saveButton().parentElement!;
const consoleSwitch = () => screen.getByRole("switch", { name: "Show UE4SS console" }) as HTMLButtonElement;
const lastSaved = () => (fake.called("save_settings").at(-1) as { settings: LauncherSettings }).settings;
const row = (label: string) =>
  screen.getByRole("rowheader", { name: label }).parentElement!.querySelector("td")!;

async function save() {
  fireEvent.click(saveButton());
  await act(async () => {});
}

describe("loading", () => {
  it("stores the settings and the build info when both answer", async () => {
    settings = launcherSettings({ launch_method: "exe", custom_exe_path: "/games/hce.sh", show_ue4ss_console: true });
    await show();
    expect(radio(/Launch EXE directly/).checked).toBe(true);
    expect(exeField()!.value).toBe("/games/hce.sh");
    expect(consoleSwitch().getAttribute("aria-checked")).toBe("true");
    expect(row("Launcher Version").textContent).toBe("v0.17.0");
  });

  it("'Save Settings' waits for both loads: before them it cannot write the defaults over the stored choices", async () => {
    settings = launcherSettings({ launch_method: "exe", custom_exe_path: "/games/hce.sh" });
    const stored = deferred<LauncherSettings>();
    const info = deferred<BuildInfo>();
    fake.handle("get_settings", () => stored.promise);
    fake.handle("get_build_info", () => info.promise);
    await show();
    expect(saveButton().disabled).toBe(true);
    await act(async () => stored.resolve(settings));
    // One of the two answered: the page still holds the defaults.
    expect(saveButton().disabled).toBe(true);
    fireEvent.click(saveButton());
    expect(fake.called("save_settings")).toHaveLength(0);
    await act(async () => info.resolve(build));
    expect(saveButton().disabled).toBe(false);
    await save();
    expect(lastSaved()).toEqual(settings);
  });

  it.each([
    { what: "the settings", fails: "get_settings" as const },
    { what: "the build info", fails: "get_build_info" as const },
  ])("after a failed load of $what, 'Save Settings' stays disabled", async ({ fails }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.handle(fails, () => Promise.reject("Could not read launcher_settings.json"));
    await show();
    expect(saveButton().disabled).toBe(true);
    fireEvent.click(radio(/Launch via Game Pass/));
    fireEvent.click(saveButton());
    expect(fake.called("save_settings")).toHaveLength(0);
  });

  it.each([
    { what: "the settings", fails: "get_settings" as const },
    { what: "the build info", fails: "get_build_info" as const },
  ])("when $what fail, neither is stored; the console and the facts section say so", async ({ fails }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    settings = launcherSettings({ launch_method: "gamepass" });
    fake.handle(fails, () => Promise.reject("Could not read launcher_settings.json"));
    await show();
    expect(error).toHaveBeenCalledWith("Failed to load settings:", "Could not read launcher_settings.json");
    expect(radio(/Launch via Steam/).checked).toBe(true);
    const info = screen.getByRole("heading", { name: "Build & System Info" }).parentElement!;
    expect(within(info).queryByRole("status", { name: "Loading" })).toBeNull();
    expect(
      within(info).getByText("Could not load the settings: Could not read launcher_settings.json"),
    ).toBeTruthy();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("the facts section shows its spinner only while the loads are on their way", async () => {
    const answer = deferred<BuildInfo>();
    fake.handle("get_build_info", () => answer.promise);
    await show();
    const info = screen.getByRole("heading", { name: "Build & System Info" }).parentElement!;
    expect(within(info).getByRole("status", { name: "Loading" })).toBeTruthy();
    await act(async () => answer.resolve(build));
    expect(within(info).queryByRole("status", { name: "Loading" })).toBeNull();
    expect(row("Launcher Version").textContent).toBe("v0.17.0");
  });

  it("loads each time it is shown, in the real frame", async () => {
    renderInFrame(View, { at: "settings" });
    expect(await screen.findByRole("heading", { name: "Settings" })).toBeTruthy();
    await act(async () => {});
    const loads = fake.called("get_settings").length;
    fireEvent.click(screen.getByRole("button", { name: /^My Mods/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Settings/ }));
    await act(async () => {});
    expect(fake.called("get_settings")).toHaveLength(loads + 1);
  });
});

describe("the build and system facts", () => {
  it("shows the seven rows", async () => {
    await show();
    const labels = screen.getAllByRole("rowheader").map((th) => th.textContent);
    expect(labels).toEqual([
      "Launcher Version",
      "Game Detected",
      "Install Path",
      "Install Path From",
      "UE4SS Status",
      "Mods Directory",
      "Mods Loaded",
    ]);
    expect(row("Launcher Version").firstElementChild!.className).toContain("text-gold");
    expect(row("Game Detected").textContent).toBe("Yes");
    expect(row("Install Path").textContent).toBe("/games/Halo Campaign Evolved");
    expect(row("UE4SS Status").textContent).toBe("Installed");
    expect(row("Mods Directory").textContent).toBe(build.mods_path);
    expect(row("Mods Loaded").textContent).toBe("2");
  });

  it("a missing game reads 'No', '—' and 'Not Installed'", async () => {
    build = buildInfo({
      game_found: false,
      install_path: null,
      install_source: "none",
      ue4ss_installed: false,
      mods_path: null,
      mods_count: 0,
    });
    await show();
    expect(row("Game Detected").firstElementChild!.className).toContain("text-red");
    expect(
      ["Game Detected", "Install Path", "Install Path From", "UE4SS Status", "Mods Directory", "Mods Loaded"].map(
        (label) => row(label).textContent,
      ),
    ).toEqual(["No", "—", "—", "Not Installed", "—", "0"]);
  });

  it.each([
    ["manual", "Set manually"],
    ["env", "TALVORN_GAME_DIR"],
    ["auto", "Detected"],
    ["registry", "registry"],
  ])("install source %s reads %s", async (source, text) => {
    build = buildInfo({ install_source: source as BuildInfo["install_source"] });
    await show();
    expect(row("Install Path From").textContent).toBe(text);
  });
});

describe("launch configuration and saving", () => {
  it("choosing a card changes only the page's copy; 'exe' without a path saves null", async () => {
    fake.shell.config = { example_game_folder: "/home/ana/.local/share/Steam/steamapps/common/Halo Campaign Evolved" };
    await show();
    expect(exeField()).toBeNull();
    fireEvent.click(radio(/Launch EXE directly/));
    expect(radio(/Launch EXE directly/).closest("label")!.className).toContain("launch-card-chosen");
    // The example is the Linux form of a path below the game's folder, not a Windows one.
    expect(exeField()!.placeholder).toBe(
      "/home/ana/.local/share/Steam/steamapps/common/Halo Campaign Evolved/…/HaloCampaignEvolved.exe",
    );
    expect(fake.called("save_settings")).toHaveLength(0);
    await save();
    expect(lastSaved()).toEqual(launcherSettings({ launch_method: "exe", custom_exe_path: null }));
  });

  it("an emptied executable field stores null, not an empty text", async () => {
    settings = launcherSettings({ launch_method: "exe", custom_exe_path: "/games/hce.sh" });
    await show();
    fireEvent.change(exeField()!, { target: { value: "" } });
    await save();
    expect(lastSaved().custom_exe_path).toBeNull();
    fireEvent.change(exeField()!, { target: { value: "/games/other.sh" } });
    await save();
    expect(lastSaved().custom_exe_path).toBe("/games/other.sh");
  });

  it("Browse… asks for one executable; a chosen file fills the path, a failure goes to the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    settings = launcherSettings({ launch_method: "exe" });
    await show();
    const open = vi.spyOn(fake.shell.dialog, "open").mockResolvedValueOnce("/games/picked.sh");
    fireEvent.click(screen.getAllByRole("button", { name: "Browse…" }).at(-1)!);
    await act(async () => {});
    expect(open).toHaveBeenCalledWith(
      expect.objectContaining({ filters: [{ name: "Executable", extensions: ["exe"] }] }),
    );
    expect(open.mock.calls[0][0]).not.toHaveProperty("multiple", true);
    expect(open.mock.calls[0][0]).not.toHaveProperty("directory", true);
    expect(exeField()!.value).toBe("/games/picked.sh");

    open.mockRejectedValueOnce("No portal for file dialogs");
    fireEvent.click(screen.getAllByRole("button", { name: "Browse…" }).at(-1)!);
    await act(async () => {});
    expect(error).toHaveBeenCalledWith("File dialog error:", "No portal for file dialogs");
    expect(exeField()!.value).toBe("/games/picked.sh");
  });

  it("'Saving…' while saving; '✓ Settings saved' for 2 s; a failure in red beside the button", async () => {
    const pending = deferred<null>();
    fake.handle("save_settings", () => pending.promise);
    await show();
    fireEvent.click(saveButton());
    expect(saveButton().textContent).toBe("Saving…");
    expect(saveButton().disabled).toBe(true);

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => pending.resolve(null));
    expect(saveButton().textContent).toBe("Save Settings");
    expect(within(saveRow()).getByText("✓ Settings saved")).toBeTruthy();
    act(() => vi.advanceTimersByTime(SAVED_NOTICE_MS - 1));
    expect(screen.queryByText("✓ Settings saved")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText("✓ Settings saved")).toBeNull();

    fake.handle("save_settings", () => Promise.reject("Could not write launcher_settings.json: Permission denied (os error 13)"));
    await save();
    const failure = within(saveRow()).getByText("Could not write launcher_settings.json: Permission denied (os error 13)");
    expect(failure.className).toContain("text-red");
    expect(screen.queryByText("✓ Settings saved")).toBeNull();
  });

  it("after the panel stores a folder, saving sends it; after it goes back to detection, null", async () => {
    fake.handle("check_install_path", () => pathCheck({ resolved: "/games/typed" }));
    fake.handle("set_install_path", ({ path }) =>
      path === null
        ? installStatus({ source: "auto" })
        : installStatus({ source: "manual", install_path: path, manual_path: path }),
    );
    settings = launcherSettings({ launch_method: "gamepass" });
    await show();
    const infos = fake.called("get_build_info").length;

    fireEvent.change(screen.getByLabelText("Choose the folder holding the game"), { target: { value: "/games/typed/Duvivorar" } });
    fireEvent.click(await screen.findByRole("button", { name: "Use this folder" }));
    await act(async () => {});
    expect(fake.called("set_install_path")).toEqual([{ path: "/games/typed" }]);
    expect(fake.called("get_build_info")).toHaveLength(infos + 1);
    await save();
    expect(lastSaved()).toEqual(launcherSettings({ launch_method: "gamepass", install_path: "/games/typed" }));

    fireEvent.click(screen.getByRole("button", { name: "Detect automatically instead" }));
    await act(async () => {});
    await save();
    expect(lastSaved().install_path).toBeNull();
  });

  it("a failed build-info reload after the panel saves is ignored", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.handle("check_install_path", () => pathCheck());
    fake.handle("set_install_path", () => installStatus({ source: "manual" }));
    await show();
    fake.handle("get_build_info", () => Promise.reject("Game not found"));
    fireEvent.change(screen.getByLabelText("Choose the folder holding the game"), { target: { value: "/games/x" } });
    fireEvent.click(await screen.findByRole("button", { name: "Use this folder" }));
    await act(async () => {});
    expect(row("Launcher Version").textContent).toBe("v0.17.0");
    expect(error).not.toHaveBeenCalled();
  });
});

describe("the UE4SS console switch", () => {
  it("sends the opposite, stores it at once, and is disabled while it runs", async () => {
    const call = deferred<null>();
    fake.handle("set_ue4ss_console", () => call.promise);
    await show();
    fireEvent.click(consoleSwitch());
    expect(fake.called("set_ue4ss_console")).toEqual([{ show: true }]);
    expect(consoleSwitch().disabled).toBe(true);
    await act(async () => call.resolve(null));
    expect(consoleSwitch().getAttribute("aria-checked")).toBe("true");
    expect(consoleSwitch().disabled).toBe(false);
    // Already stored, and a later "Save Settings" carries it.
    expect(fake.called("save_settings")).toHaveLength(0);
    await save();
    expect(lastSaved().show_ue4ss_console).toBe(true);
  });

  it("a failure shows its text and keeps the switch", async () => {
    fake.handle("set_ue4ss_console", () => Promise.reject("Could not write UE4SS-settings.ini"));
    await show();
    fireEvent.click(consoleSwitch());
    await act(async () => {});
    expect(screen.getByText("Could not write UE4SS-settings.ini").className).toContain("text-red");
    expect(consoleSwitch().getAttribute("aria-checked")).toBe("false");
  });
});

describe("installation management", () => {
  const verifyButton = () =>
    screen.getByRole("button", { name: /Verify Installation|Verifying…/ }) as HTMLButtonElement;
  const report = () => screen.getByTestId("verify");
  const lines = () =>
    Array.from(report().querySelectorAll(".verify-head, .verify-box > .text-muted, .verify-list > div")).map(
      (d) => d.textContent,
    );

  it("one missing and two mismatching files are 3 issue(s), listed", async () => {
    const answer = deferred<unknown>();
    fake.handle("verify_install", () => answer.promise as never);
    await show();
    fireEvent.click(verifyButton());
    expect(verifyButton().textContent).toBe("Verifying…");
    expect(verifyButton().disabled).toBe(true);
    expect(within(verifyButton()).getByRole("status")).toBeTruthy();
    await act(async () =>
      answer.resolve({
        checked: 5,
        passed: 2,
        failed: ["dwmapi.dll", "ue4ss/UE4SS.dll"],
        missing: ["ue4ss/Mods/TALVORNCore/Scripts/main.lua"],
      }),
    );
    expect(report().className).toContain("verify-bad");
    expect(lines()).toEqual([
      "3 issue(s) found",
      "Checked: 5 · Passed: 2",
      "Missing files:",
      "• ue4ss/Mods/TALVORNCore/Scripts/main.lua",
      "Checksum mismatch:",
      "• dwmapi.dll",
      "• ue4ss/UE4SS.dll",
    ]);
    expect(verifyButton().disabled).toBe(false);
  });

  it.each([
    { what: "all good", failed: [], missing: [], head: "All 4 files verified", tone: "verify-good" },
    { what: "one issue keeps the (s)", failed: ["dwmapi.dll"], missing: [], head: "1 issue(s) found", tone: "verify-bad" },
  ])("$what", async ({ failed, missing, head, tone }) => {
    fake.handle("verify_install", () => ({ checked: 4, passed: 4 - failed.length, failed, missing }));
    await show();
    fireEvent.click(verifyButton());
    await act(async () => {});
    expect(report().className).toContain(tone);
    expect(report().querySelector(".verify-head")!.textContent).toBe(head);
    expect(screen.queryByText("Missing files:")).toBeNull();
  });

  it("a failed verify shows its text in a red box and clears the last result", async () => {
    fake.handle("verify_install", () => ({ checked: 1, passed: 1, failed: [], missing: [] }));
    await show();
    fireEvent.click(verifyButton());
    await act(async () => {});
    fake.handle("verify_install", () => Promise.reject("The modding framework is not installed."));
    fireEvent.click(verifyButton());
    await act(async () => {});
    expect(screen.queryByTestId("verify")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("The modding framework is not installed.");
  });

  it("uninstall asks first; success closes the question and reloads the settings and facts", async () => {
    const removal = deferred<null>();
    fake.handle("uninstall_modpack", () => removal.promise);
    await show();
    fireEvent.click(screen.getByRole("button", { name: "🗑 Uninstall Mods" }));
    expect(screen.getByText("Are you sure?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText("Are you sure?")).toBeNull();
    expect(fake.called("uninstall_modpack")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "🗑 Uninstall Mods" }));
    fireEvent.click(screen.getByRole("button", { name: "Yes, Uninstall" }));
    const running = screen.getByRole("button", { name: "Removing…" }) as HTMLButtonElement;
    expect(running.disabled).toBe(true);
    build = buildInfo({ ue4ss_installed: false });
    await act(async () => removal.resolve(null));
    expect(screen.queryByText("Are you sure?")).toBeNull();
    await waitFor(() => expect(row("UE4SS Status").textContent).toBe("Not Installed"));
    expect(fake.called("get_settings")).toHaveLength(2);
  });

  it("a failed uninstall shows its text beside 'Save Settings' and keeps the question", async () => {
    fake.handle("uninstall_modpack", () => Promise.reject("Could not remove dwmapi.dll: Permission denied (os error 13)"));
    await show();
    fireEvent.click(screen.getByRole("button", { name: "🗑 Uninstall Mods" }));
    fireEvent.click(screen.getByRole("button", { name: "Yes, Uninstall" }));
    await act(async () => {});
    expect(within(saveRow()).getByText("Could not remove dwmapi.dll: Permission denied (os error 13)")).toBeTruthy();
    expect(screen.getByText("Are you sure?")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Yes, Uninstall" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
