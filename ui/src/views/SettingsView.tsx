// The Settings view: where the game is, how it is started, the UE4SS console, the crash reports,
// verifying and removing the runtime files, and the build and system facts. The page's copy of
// the settings is what "Save Settings" stores; the console switch and the game-location panel
// store at once.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  errorText,
  invoke,
  pickExecutable,
  type BuildInfo,
  type InstallStatus,
  type LaunchMethod,
  type LauncherSettings,
  type VerifyReport,
} from "../bridge";
import {
  Button,
  CheckIcon,
  InfoIcon,
  PlayIcon,
  ShieldIcon,
  Spinner,
  Switch,
  TerminalIcon,
  WarningIcon,
} from "../components";
import { exampleGameFolder } from "../config";
import type { Slot } from "../frame/slot";
import { changingRuntime } from "../runtimeEvents";
import { GameLocationPanel } from "../setup/GameLocationPanel";
import { CrashReportSection } from "./settings/CrashReportSection";
import "./view.css";
import "./settings/settings.css";

/** How long "✓ Settings saved" stays. */
export const SAVED_NOTICE_MS = 2000;

export const DEFAULT_SETTINGS: LauncherSettings = {
  launch_method: "steam",
  custom_exe_path: null,
  install_path: null,
  show_ue4ss_console: false,
};

const SOURCE_NAMES: Record<string, string> = {
  manual: "Set manually",
  env: "TALVORN_GAME_DIR",
  auto: "Detected",
  none: "—",
};

function Settings() {
  const [settings, setSettings] = useState<LauncherSettings>(DEFAULT_SETTINGS);
  const [build, setBuild] = useState<BuildInfo | null>(null);
  // Until both loads have answered the page holds only the defaults: saving them would write
  // over the player's stored choices, so "Save Settings" waits for them.
  const [loaded, setLoaded] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [consoleBusy, setConsoleBusy] = useState(false);
  const [consoleError, setConsoleError] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [verifyError, setVerifyError] = useState<string | null>(null);
  const [report, setReport] = useState<VerifyReport | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Both together; only when both answer are they stored.
  const load = useCallback(() => {
    Promise.all([invoke("get_settings"), invoke("get_build_info")]).then(
      ([stored, info]) => {
        setSettings(stored);
        setBuild(info);
        setLoaded(true);
        setLoadError(null);
      },
      (reason) => {
        console.error("Failed to load settings:", reason);
        setLoadError(errorText(reason));
      },
    );
  }, []);

  useEffect(() => {
    load();
    return () => clearTimeout(savedTimer.current);
  }, [load]);

  const change = (patch: Partial<LauncherSettings>) => setSettings((s) => ({ ...s, ...patch }));

  const locationChanged = (status: InstallStatus) => {
    change({ install_path: status.source === "manual" ? status.install_path : null });
    invoke("get_build_info").then(setBuild, () => {});
  };

  const browseExe = () => {
    pickExecutable().then(
      (path) => {
        if (path) change({ custom_exe_path: path });
      },
      (reason) => console.error("File dialog error:", reason),
    );
  };

  const save = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      await invoke("save_settings", { settings });
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_NOTICE_MS);
    } catch (reason) {
      setSaved(false);
      setSaveError(errorText(reason));
    } finally {
      setSaving(false);
    }
  };

  const toggleConsole = async () => {
    const show = !settings.show_ue4ss_console;
    setConsoleBusy(true);
    setConsoleError(null);
    try {
      await invoke("set_ue4ss_console", { show });
      change({ show_ue4ss_console: show });
    } catch (reason) {
      setConsoleError(errorText(reason));
    } finally {
      setConsoleBusy(false);
    }
  };

  const verify = async () => {
    setVerifying(true);
    setReport(null);
    setVerifyError(null);
    try {
      setReport(await invoke("verify_install"));
    } catch (reason) {
      setVerifyError(errorText(reason));
    } finally {
      setVerifying(false);
    }
  };

  const uninstall = async () => {
    setRemoving(true);
    setSaveError(null);
    try {
      await changingRuntime(() => invoke("uninstall_modpack"));
      setConfirming(false);
      load();
    } catch (reason) {
      setSaveError(errorText(reason));
    } finally {
      setRemoving(false);
    }
  };

  return (
    <div className="view settings">
      <div>
        <h1 className="view-title">Settings</h1>
        <p className="view-subtitle">
          Configure how TALVORN launches your game and view system info.
        </p>
      </div>

      <GameLocationPanel onChanged={locationChanged} />
      <hr className="rule" />

      <section>
        <h2 className="section-title">
          <PlayIcon size={18} />
          Launch Configuration
        </h2>
        <div className="launch-methods" role="radiogroup" aria-label="Launch method">
          <LaunchCard
            method="steam"
            chosen={settings.launch_method}
            title="Launch via Steam"
            onChoose={(launch_method) => change({ launch_method })}
          >
            Opens <code>steam://rungameid/2806050</code> — recommended for Steam users
          </LaunchCard>
          <LaunchCard
            method="gamepass"
            chosen={settings.launch_method}
            title="Launch via Game Pass"
            onChoose={(launch_method) => change({ launch_method })}
          >
            Launches via Xbox app — for PC Game Pass / Microsoft Store users
          </LaunchCard>
          <LaunchCard
            method="exe"
            chosen={settings.launch_method}
            title="Launch EXE directly"
            onChoose={(launch_method) => change({ launch_method })}
          >
            Run a specific game executable — useful for non-Steam installs or custom builds
          </LaunchCard>
          {settings.launch_method === "exe" && (
            <div className="field-row exe-field">
              <input
                className="text-field mono"
                type="text"
                spellCheck={false}
                aria-label="Game executable"
                placeholder={`${exampleGameFolder()}/…/HaloCampaignEvolved.exe`}
                value={settings.custom_exe_path ?? ""}
                onChange={(event) =>
                  change({ custom_exe_path: event.target.value === "" ? null : event.target.value })
                }
              />
              <button type="button" className="plain-button" onClick={browseExe}>
                Browse…
              </button>
            </div>
          )}
        </div>
        <div className="save-row">
          <button
            type="button"
            className="tv-accent accent-button"
            disabled={saving || !loaded}
            onClick={save}
          >
            {saving ? "Saving…" : "Save Settings"}
          </button>
          {saved && <span className="saved-note text-green">✓ Settings saved</span>}
          {saveError !== null && <span className="text-red">{saveError}</span>}
        </div>
      </section>
      <hr className="rule" />

      <section>
        <h2 className="section-title">
          <TerminalIcon size={18} />
          Troubleshooting
        </h2>
        <div className="card console-card">
          <div className="console-text">
            <div className="console-title">Show UE4SS console</div>
            <p className="text-muted">
              Opens a log window beside the game while it runs. Useful when writing mods or
              reporting a problem; the same log is always saved to <code>ue4ss/UE4SS.log</code>.
              Takes effect the next time the game starts.
            </p>
            {consoleError !== null && <p className="text-red">{consoleError}</p>}
          </div>
          <Switch
            on={settings.show_ue4ss_console}
            label="Show UE4SS console"
            disabled={consoleBusy}
            onToggle={toggleConsole}
          />
        </div>
      </section>

      {CrashReportSection && (
        <>
          <hr className="rule" />
          <CrashReportSection />
        </>
      )}
      <hr className="rule" />

      <section>
        <h2 className="section-title">
          <ShieldIcon size={18} />
          Installation Management
        </h2>
        <div className="manage-row">
          <Button tone="neutral" disabled={verifying} onClick={verify}>
            {verifying ? (
              <>
                <Spinner size={12} />
                Verifying…
              </>
            ) : (
              "🔍 Verify Installation"
            )}
          </Button>
          {confirming ? (
            <span className="confirm">
              <span className="text-red">Are you sure?</span>
              <Button tone="danger" disabled={removing} onClick={uninstall}>
                {removing ? "Removing…" : "Yes, Uninstall"}
              </Button>
              <Button tone="neutral" onClick={() => setConfirming(false)}>
                Cancel
              </Button>
            </span>
          ) : (
            <Button tone="danger" onClick={() => setConfirming(true)}>
              🗑 Uninstall Mods
            </Button>
          )}
        </div>
        {verifyError !== null && (
          <div className="verify-box verify-bad" role="alert">
            {verifyError}
          </div>
        )}
        {report && <VerifyResultBox report={report} />}
      </section>
      <hr className="rule" />

      <section>
        <h2 className="section-title">
          <InfoIcon size={18} />
          Build &amp; System Info
        </h2>
        {build ? (
          <BuildTable build={build} />
        ) : loadError !== null ? (
          <p className="text-red">{`Could not load the settings: ${loadError}`}</p>
        ) : (
          <Spinner />
        )}
      </section>
    </div>
  );
}

function LaunchCard({
  method,
  chosen,
  title,
  onChoose,
  children,
}: {
  method: LaunchMethod;
  chosen: LaunchMethod;
  title: string;
  onChoose(method: LaunchMethod): void;
  children: ReactNode;
}) {
  const selected = method === chosen;
  return (
    <label className={selected ? "launch-card launch-card-chosen" : "launch-card"}>
      <input
        type="radio"
        name="launch_method"
        value={method}
        checked={selected}
        onChange={() => onChoose(method)}
      />
      <span className="launch-card-text">
        <span className="launch-card-title">{title}</span>
        <span className="launch-card-line">{children}</span>
      </span>
    </label>
  );
}

function VerifyResultBox({ report }: { report: VerifyReport }) {
  const issues = report.failed.length + report.missing.length;
  const ok = issues === 0;
  return (
    <div className={ok ? "verify-box verify-good" : "verify-box verify-bad"} data-testid="verify">
      <div className="verify-head">
        {ok ? <CheckIcon size={16} /> : <WarningIcon size={16} />}
        {ok ? `All ${report.passed} files verified` : `${issues} issue(s) found`}
      </div>
      <div className="text-muted">{`Checked: ${report.checked} · Passed: ${report.passed}`}</div>
      {report.missing.length > 0 && <PathList title="Missing files:" paths={report.missing} />}
      {report.failed.length > 0 && <PathList title="Checksum mismatch:" paths={report.failed} />}
    </div>
  );
}

function PathList({ title, paths }: { title: string; paths: readonly string[] }) {
  return (
    <div className="verify-list">
      <div>{title}</div>
      {paths.map((path, i) => (
        <div key={`${i}:${path}`} className="mono selectable">{`• ${path}`}</div>
      ))}
    </div>
  );
}

function BuildTable({ build }: { build: BuildInfo }) {
  const rows: [string, ReactNode][] = [
    ["Launcher Version", <span className="text-gold">{`v${build.launcher_version}`}</span>],
    [
      "Game Detected",
      build.game_found ? <span className="text-green">Yes</span> : <span className="text-red">No</span>,
    ],
    ["Install Path", build.install_path ? <span className="mono">{build.install_path}</span> : "—"],
    ["Install Path From", SOURCE_NAMES[build.install_source] ?? build.install_source],
    [
      "UE4SS Status",
      build.ue4ss_installed ? <span className="text-green">Installed</span> : "Not Installed",
    ],
    ["Mods Directory", build.mods_path ? <span className="mono">{build.mods_path}</span> : "—"],
    ["Mods Loaded", String(build.mods_count)],
  ];
  return (
    <table className="info-table">
      <tbody>
        {rows.map(([label, value]) => (
          <tr key={label}>
            <th scope="row">{label}</th>
            <td>{value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export const SettingsView: Slot = Settings;
