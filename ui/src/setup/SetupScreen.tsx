// The first set-up screen, shown by My Mods while the game is found but the modding runtime is
// not installed: what gets installed, the install button, and the install's progress from the
// "install-progress" event. A successful install completes the screen 1.5 s later. The install
// outlives the screen: leaving My Mods and coming back shows it still running.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, type InstallProgress, type InstallStatus } from "../bridge";
import { CheckIcon, DownloadIcon, ProgressBar, barPercent } from "../components";
import { changingRuntime } from "../runtimeEvents";
import { HUB_WAITING_STAGE } from "../stores/hubInstall";
import { forgetInstallJob, startInstallJob, useInstallJob } from "../stores/installJobs";
import "../views/view.css";
import "./setup.css";

/** How long "Installation complete!" stays before My Mods reloads. */
export const COMPLETION_DELAY_MS = 1500;

interface DefaultMod {
  id: string;
  summary: string | null;
}

/**
 * The folder the runtime goes into, with a trailing separator: the binaries folder, else the
 * game root's Win64 folder. Paths are written with the separator the back end's text uses.
 */
export function installTarget(status: InstallStatus): string | null {
  const known = status.binaries_path ?? status.install_path;
  if (!known) return null;
  const sep = known.includes("/") ? "/" : "\\";
  const folder =
    status.binaries_path ?? `${status.install_path}${sep}Duvivorar${sep}Binaries${sep}Win64`;
  return folder + sep;
}

/** The page-wide install job of the first set-up. */
export const SETUP_JOB = "runtime-setup";

/**
 * Progress stages of other installs that share the "install-progress" event: the official maps'
 * and a hub mod install's wait for another install.
 */
const OTHER_STAGES = new Set(["multiplayer", "halo2-maps", HUB_WAITING_STAGE]);

export function SetupScreen({
  status,
  onCompleted,
}: {
  status: InstallStatus;
  onCompleted(): void;
}) {
  // The install is a page-wide job: a screen shown again while it runs shows its progress, and
  // the screen that is shown when it succeeds reports the completion.
  const job = useInstallJob<InstallProgress, null>(SETUP_JOB);
  const [defaults, setDefaults] = useState<DefaultMod[]>([]);
  const completion = useRef(onCompleted);
  completion.current = onCompleted;

  useEffect(() => {
    let live = true;
    invoke("code_mods_status").then(
      (answer) => {
        if (!live) return;
        setDefaults(
          answer.mods.filter((m) => m.default).map((m) => ({ id: m.id, summary: m.summary })),
        );
      },
      () => live && setDefaults([]),
    );
    return () => {
      live = false;
    };
  }, []);

  const succeeded = job.outcome?.ok === true;
  useEffect(() => {
    if (!succeeded) return;
    const timer = setTimeout(() => {
      completion.current();
      forgetInstallJob(SETUP_JOB);
    }, COMPLETION_DELAY_MS);
    return () => clearTimeout(timer);
  }, [succeeded]);

  const install = () => {
    void startInstallJob<InstallProgress, null>(
      SETUP_JOB,
      () => changingRuntime(() => invoke("install_modpack")),
      {
        progress: { stage: "downloading", message: "Starting installation...", percent: 0 },
        keepProgress: true,
        listenTo: {
          event: "install-progress",
          accept: (event) => (event && !OTHER_STAGES.has(event.stage) ? event : null),
        },
      },
    );
  };

  const progress = job.progress;
  const completed = succeeded || (job.running && progress?.stage === "done");
  const installing = job.running && !completed;
  const error = job.outcome && !job.outcome.ok ? job.outcome.error : null;

  const target = installTarget(status);
  const idle = !installing && !completed;
  const percent = progress ? barPercent(progress.percent) : 0;

  return (
    <div className="setup-screen">
      <DownloadIcon size={40} className="setup-icon text-gold" />
      <h1 className="setup-title">Set Up TALVORN Mods</h1>
      <p className="setup-text">
        UE4SS and TALVORN mods are not installed yet. Click below to download and install the
        modding framework — UE4SS, the signature overrides tuned for this game, and the mods a
        TALVORN install needs to do anything.
      </p>
      {target !== null && <p className="mono setup-target">{`Target: ${target}`}</p>}

      {(installing || completed) && progress && (
        <div className="setup-progress">
          <ProgressBar
            percent={progress.percent}
            tone={completed ? "green" : "gold"}
            label="Installation progress"
          />
          <div className="setup-progress-line">
            <span>{progress.message}</span>
            <span className={completed ? "text-green" : "text-gold"}>
              {`${Math.round(percent)}%`}
            </span>
          </div>
        </div>
      )}

      {error !== null && (
        <div className="setup-error" role="alert">
          <strong>Installation Failed</strong>
          <p>{error}</p>
        </div>
      )}

      {idle && (
        <button type="button" className="tv-accent setup-install" onClick={install}>
          ⬇ Install TALVORN Mods
        </button>
      )}

      {completed && (
        <p className="setup-done text-green">
          <CheckIcon size={18} />
          Installation complete! Loading mods...
        </p>
      )}

      {idle && (
        <div className="setup-contents">
          <h3 className="small-caps">What gets installed</h3>
          <ul className="setup-list">
            <SetupRow name="UE4SS 3.0.1 (experimental d0107f63)">
              Unreal Engine scripting framework
            </SetupRow>
            <SetupRow name="AOB Signatures">HCE-specific memory patterns</SetupRow>
            {defaults.map((mod) => (
              <SetupRow key={mod.id} name={mod.id}>
                {mod.summary}
              </SetupRow>
            ))}
          </ul>
          <p className="text-muted setup-note">
            Everything else in the signed set — the developer, diagnostic and experimental mods —
            is left off. You can install any of it from My Mods afterwards.
          </p>
        </div>
      )}
    </div>
  );
}

function SetupRow({ name, children }: { name: string; children: ReactNode }) {
  return (
    <li className="setup-row">
      <span className="setup-dot" aria-hidden="true" />
      <span className="setup-row-name">{name}</span>
      <span className="setup-row-text">{children}</span>
    </li>
  );
}
