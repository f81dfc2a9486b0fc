// The launch guard's dialog, "Before you play": the live check list, the review of what is out
// of date, damaged or foreign, the steps with their downloads, and the launch.
import { useEffect, useRef, type ReactElement } from "react";
import { Button, ErrorNote, Spinner } from "../components";
import { counted, formatModSize, formatTransferBytes } from "../format";
import type { Slot } from "../frame/slot";
import { CHECK_GROUPS, SETTLED, type CheckEntry } from "../launch/checkList";
import { useGuardDialog, type GuardPhase, type StepState } from "../launch/LaunchGuard";
import { useHubInstallWaits } from "../stores/hubInstall";
import { useTransferStats, type TransferStats } from "../transfer/transferStats";
import "./launchGuard.css";

function Dialog() {
  const dialog = useGuardDialog();
  const { phase, cancel } = dialog;
  const stats = useTransferStats(phase?.name === "applying");

  // Escape cancels, except while steps apply or the game starts.
  useEffect(() => {
    if (!phase || phase.name === "applying" || phase.name === "launching") return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") cancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [phase, cancel]);

  if (!phase) return null;
  return (
    <div className="overlay guard-overlay">
      <div className="guard-dialog" role="dialog" aria-modal="true" aria-label="Before you play">
        <PhaseBody phase={phase} stats={stats} />
      </div>
    </div>
  );
}

function PhaseBody({ phase, stats }: { phase: GuardPhase; stats: TransferStats }) {
  const dialog = useGuardDialog();
  const close = (
    <Button tone="neutral" onClick={dialog.cancel}>
      Close
    </Button>
  );
  switch (phase.name) {
    case "waiting-game":
      return (
        <>
          <h2 className="guard-title">Updating TALVORN</h2>
          <p className="guard-line">
            <Spinner /> Waiting for the game to close. Updates start as soon as it has, and the game
            starts again after them.
          </p>
          <div className="guard-buttons">
            <Button tone="neutral" size="sm" onClick={dialog.cancel}>
              Cancel
            </Button>
          </div>
        </>
      );
    case "checking":
      return (
        <>
          <h2 className="guard-title">Getting ready</h2>
          <CheckList checks={dialog.checks} />
          <div className="guard-buttons">
            <Button tone="neutral" onClick={dialog.cancel}>
              Cancel
            </Button>
          </div>
        </>
      );
    case "rechecking":
      return (
        <>
          <h2 className="guard-title">Checking what was installed</h2>
          <CheckList checks={dialog.checks} />
        </>
      );
    case "recheck-failed":
      return (
        <>
          <h2 className="guard-title">Some files still differ</h2>
          <CheckList checks={dialog.checks} />
          <p className="text-red">{phase.problems.map((p) => `${p.name}: ${p.detail}`).join("; ")}</p>
          <div className="guard-buttons">
            <Button onClick={dialog.launchAnyway}>Launch anyway</Button>
            {close}
          </div>
        </>
      );
    case "launching":
      return (
        <p className="guard-line">
          <Spinner /> Starting the game…
        </p>
      );
    case "error":
      return (
        <>
          <h2 className="guard-title">The game did not start</h2>
          <ErrorNote>{phase.message}</ErrorNote>
          <div className="guard-buttons">{close}</div>
        </>
      );
    case "applying":
      return <Applying phase={phase} stats={stats} close={close} />;
    case "review":
      return <Review phase={phase} />;
  }
}

const MARKS: Record<string, { mark: string; className: string }> = {
  ok: { mark: "✓", className: "mark-ok" },
  done: { mark: "✓", className: "mark-ok" },
  warn: { mark: "!", className: "mark-warn" },
  fail: { mark: "✕", className: "mark-fail" },
  failed: { mark: "✕", className: "mark-fail" },
};

function StateMark({ state }: { state: string }) {
  if (state === "running") return <Spinner size={12} />;
  const m = MARKS[state] ?? { mark: "·", className: "mark-idle" };
  return <span className={`guard-mark ${m.className}`}>{m.mark}</span>;
}

function Applying({
  phase,
  stats,
  close,
}: {
  phase: Extract<GuardPhase, { name: "applying" }>;
  stats: TransferStats;
  close: ReactElement;
}) {
  const dialog = useGuardDialog();
  // A hub mod's step runs its install under the step's key.
  const waits = useHubInstallWaits();
  const n = phase.steps.length;
  const states = phase.steps.map((s) => phase.states[s.key] as StepState);
  const finished = states.filter((s) => s === "done" || s === "warn" || s === "failed").length;
  // An install that landed but left the game folder behind stops the run like a failure.
  const anyFailed = states.includes("failed") || states.includes("warn");
  const over = finished === n && anyFailed;
  return (
    <>
      <h2 className="guard-title">{over ? "Some steps failed" : "Updating"}</h2>
      <Bar share={n > 0 ? finished / n : 0} />
      <p className="guard-count">{`${finished} of ${n} done`}</p>
      <ul className="guard-steps">
        {phase.steps.map((step) => {
          const state = phase.states[step.key];
          const task = stats.tasks[step.key];
          const total = task?.total ?? null;
          const waiting = state === "running" ? (waits.get(step.key) ?? null) : null;
          return (
            <li key={step.key} className="guard-step" data-step={step.key} data-state={state}>
              <div className="guard-step-line">
                <StateMark state={state} />
                <span>{step.label}</span>
              </div>
              {waiting !== null && <p className="guard-step-transfer">{waiting}</p>}
              {waiting === null && state === "running" && task && task.received > 0 && (
                <div className="guard-step-transfer">
                  {total !== null && total > 0 && <Bar share={task.received / total} />}
                  <span>
                    {formatTransferBytes(task.received)}
                    {total !== null && total > 0 && ` of ${formatTransferBytes(total)}`}
                    {task.written > 0 && ` · ${formatTransferBytes(task.written)} written`}
                  </span>
                </div>
              )}
              {state === "failed" && <p className="text-red guard-step-error">{phase.errors[step.key]}</p>}
              {state === "warn" && <p className="text-amber guard-step-error">{phase.errors[step.key]}</p>}
            </li>
          );
        })}
      </ul>
      {over && (
        <div className="guard-buttons">
          <Button onClick={dialog.launchAnyway}>Launch anyway</Button>
          {close}
        </div>
      )}
    </>
  );
}

function Review({ phase }: { phase: Extract<GuardPhase, { name: "review" }> }) {
  const dialog = useGuardDialog();
  const { report, problems } = phase;
  const { items, unsupported, unreachable } = report;
  const updates = items.length > 0 || problems.length > 0;
  return (
    <>
      <h2 className="guard-title">Before you play</h2>
      <p className="guard-line">
        Multiplayer games need everyone on the same TALVORN versions and the same game files.
      </p>
      {items.length > 0 && (
        <section className="guard-section">
          <h3>{counted(items.length, "update")}</h3>
          <ul>
            {items.map((item) => (
              <li key={`${item.kind}:${item.id}`}>
                <span>{item.name}</span>{" "}
                <span className="mono">
                  {item.repair
                    ? `v${item.latest} again (files missing)`
                    : `${item.installed ?? "?"} → ${item.latest}`}
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {problems.length > 0 && (
        <section className="guard-section">
          <h3>Damaged installs</h3>
          <ul>
            {problems.map((p) => (
              <li key={`${p.kind}:${p.id}`}>{`${p.name}: ${p.detail}`}</li>
            ))}
          </ul>
        </section>
      )}
      {unsupported.length > 0 && (
        <section className="guard-foreign">
          <h3>{`${counted(unsupported.length, "mod")} TALVORN did not install`}</h3>
          <p>
            Mods from elsewhere change the game for you alone, which can stop a multiplayer game from
            starting or desync it for the whole fireteam.
          </p>
          <ul>
            {unsupported.map((mod) => (
              <li key={`${mod.kind}:${mod.name}`} title={mod.files.join("\n")}>
                {`${mod.name} (${mod.kind === "pak" ? "pak" : "UE4SS mod"}, ${formatModSize(mod.bytes)})`}
              </li>
            ))}
          </ul>
          <label className="guard-check">
            <input
              type="checkbox"
              checked={dialog.setAside}
              onChange={(e) => dialog.setSetAside(e.target.checked)}
            />
            Move them aside while the game runs. Nothing is deleted: they go to TALVORN-set-aside in
            the game folder and come back when the game closes.
          </label>
        </section>
      )}
      {unreachable.length > 0 && <p className="text-amber">{`Could not check ${unreachable.join("; ")}.`}</p>}
      <div className="guard-buttons">
        {updates ? (
          <>
            <Button onClick={() => dialog.choose(true)}>Update and launch</Button>
            <Button tone="neutral" onClick={() => dialog.choose(false)}>
              Launch without updating
            </Button>
          </>
        ) : (
          <Button onClick={() => dialog.choose(false)}>Launch</Button>
        )}
        <Button tone="neutral" onClick={dialog.cancel}>
          Cancel
        </Button>
      </div>
    </>
  );
}

function Bar({ share }: { share: number }) {
  const percent = Math.max(0, Math.min(1, share)) * 100;
  return (
    <div className="row-progress-bar guard-bar">
      <div className="row-progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

function CheckList({ checks }: { checks: readonly CheckEntry[] }) {
  const settled = checks.filter((c) => SETTLED.has(c.row.state)).length;
  const runningRows = checks.filter((c) => c.row.state === "running");
  const lastRunning = runningRows.length > 0 ? runningRows[runningRows.length - 1].row.key : null;
  const lastRef = useRef<HTMLLIElement | null>(null);
  useEffect(() => {
    lastRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [lastRunning]);

  let text = checks.length === 0 ? "Starting…" : `${settled} of ${checks.length} checked`;
  if (checks.length > 0 && runningRows.length > 0) {
    text += ` · ${runningRows.map((c) => c.row.label).join(", ")}`;
  }
  return (
    <div className="guard-checks">
      <Bar share={checks.length > 0 ? settled / checks.length : 0} />
      <p className="guard-count">{text}</p>
      <div className="guard-check-list">
        {CHECK_GROUPS.map((group) => {
          const rows = checks.filter((c) => c.row.group === group.id);
          if (rows.length === 0) return null;
          const done = rows.filter((c) => SETTLED.has(c.row.state)).length;
          return (
            <section key={group.id} className="guard-group" data-group={group.id}>
              <h4>
                {group.title} <span className="text-muted">{`${done}/${rows.length}`}</span>
              </h4>
              <ul>
                {rows.map((c) => (
                  <li
                    key={c.row.key}
                    ref={c.row.key === lastRunning ? lastRef : undefined}
                    className={
                      "guard-check-row" +
                      (c.parent !== null ? " guard-check-child" : "") +
                      (c.row.state === "pending" ? " guard-check-pending" : "")
                    }
                    data-key={c.row.key}
                  >
                    <StateMark state={c.row.state} />
                    <span className="guard-check-label">{c.row.label}</span>
                    {c.row.detail && (
                      <span className={`guard-check-detail detail-${c.row.state}`} title={c.row.detail}>
                        {c.row.detail}
                      </span>
                    )}
                  </li>
                ))}
              </ul>
            </section>
          );
        })}
      </div>
    </div>
  );
}

export const LaunchGuardDialog: Slot = Dialog;
