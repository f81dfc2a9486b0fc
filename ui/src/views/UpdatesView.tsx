// The Updates view: everything that can be brought up to date, in one list, installed one row
// after another while the transfer panel shows the download. The rows and the runner are the
// frame's update list; the view owns the selection, the open notes and its transfer sampler.
import { useState } from "react";
import { Badge, Button, ErrorNote, RefreshIcon, Spinner } from "../components";
import { counted, formatClock, formatRate, formatTransferBytes } from "../format";
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import { useHubInstallWait } from "../stores/hubInstall";
import { KIND_LABELS, type RunStatus, type UpdateRow } from "../stores/updateList";
import { TransferPanel } from "../transfer/TransferPanel";
import { useTransferStats, type TaskTransfer } from "../transfer/transferStats";
import "../transfer/transfer.css";
import "./updates.css";
import "./view.css";

/** Below this a rate is not worth showing. */
const SHOWN_RATE = 1024;

function Updates() {
  const { updateList: list } = useFrame();
  const { rows, loading, warnings, statuses, runKeys, applying } = list;
  const stats = useTransferStats(applying);

  // Every time the rows are replaced, all of them become selected.
  const [selection, setSelection] = useState({ rows, keys: new Set(rows.map((r) => r.key)) });
  let selected = selection.keys;
  if (selection.rows !== rows) {
    selected = new Set(rows.map((r) => r.key));
    setSelection({ rows, keys: selected });
  }
  const [openNotes, setOpenNotes] = useState<string | null>(null);

  const toggle = (key: string) => {
    const keys = new Set(selected);
    if (keys.has(key)) keys.delete(key);
    else keys.add(key);
    setSelection({ rows, keys });
  };
  const apply = (keys: string[]) => {
    list.apply(keys).catch((error) => console.error("Failed to apply updates:", error));
  };

  const failedRows = rows.filter((r) => statuses[r.key]?.state === "failed");
  const chosen = rows.filter((r) => selected.has(r.key)).map((r) => r.key);
  const heading = loading
    ? "Checking for updates…"
    : rows.length > 0
      ? `${counted(rows.length, "update")} available`
      : warnings.length > 0
        ? "Could not check every source"
        : "Everything is up to date";

  return (
    <div className="view updates-view">
      <div className="view-head">
        <div>
          <h1 className="view-title">{heading}</h1>
          <p className="view-subtitle">
            The launcher, the core install, your mods and your tools — all of it, in one place.
          </p>
        </div>
        <div className="view-head-actions">
          <Button
            tone="neutral"
            size="sm"
            disabled={loading || applying}
            onClick={() => {
              list.checkAgain().catch((error) => console.error("Failed to collect updates:", error));
            }}
          >
            <RefreshIcon size={14} /> Check again
          </Button>
          {rows.length > 0 && (
            <button
              type="button"
              className="tv-accent updates-apply"
              disabled={applying || chosen.length === 0}
              onClick={() => apply(chosen)}
            >
              {applying ? (
                <>
                  <Spinner size={14} /> Updating…
                </>
              ) : chosen.length === rows.length ? (
                `Update all (${rows.length})`
              ) : (
                `Update selected (${chosen.length})`
              )}
            </button>
          )}
        </div>
      </div>

      {(applying || stats.received > 0) && (
        <TransferPanel stats={stats} applying={applying} runKeys={runKeys} statuses={statuses} />
      )}

      {warnings.length > 0 && (
        <p className="updates-warning">
          {`Could not check ${warnings.join(", ")}. Anything listed below is still accurate.`}
        </p>
      )}

      {failedRows.length === 1 && (
        <ErrorNote>{`${failedRows[0].name} failed: ${failedError(statuses[failedRows[0].key])}`}</ErrorNote>
      )}
      {failedRows.length > 1 && (
        <ErrorNote>{`${failedRows.length} updates failed. See the rows below.`}</ErrorNote>
      )}

      {rows.length === 0 ? (
        loading ? (
          <div className="updates-asking">
            <Spinner /> Asking every source…
          </div>
        ) : (
          <div className="dashed-box">
            {warnings.length > 0
              ? "Nothing out of date among the sources that answered."
              : "Nothing to do. Your install matches what is published."}
          </div>
        )
      ) : (
        <ul className="updates-list">
          {rows.map((row) => (
            <RowCard
              key={row.key}
              row={row}
              status={statuses[row.key]}
              task={stats.tasks[row.key]}
              selected={selected.has(row.key)}
              applying={applying}
              notesOpen={openNotes === row.key}
              onToggle={() => toggle(row.key)}
              onNotes={() => setOpenNotes(openNotes === row.key ? null : row.key)}
              onApply={() => apply([row.key])}
            />
          ))}
        </ul>
      )}
    </div>
  );
}

function failedError(status: RunStatus | undefined): string {
  return status?.state === "failed" ? status.error : "";
}

function RowCard({
  row,
  status,
  task,
  selected,
  applying,
  notesOpen,
  onToggle,
  onNotes,
  onApply,
}: {
  row: UpdateRow;
  status: RunStatus | undefined;
  task: TaskTransfer | undefined;
  selected: boolean;
  applying: boolean;
  notesOpen: boolean;
  onToggle(): void;
  onNotes(): void;
  onApply(): void;
}) {
  const kind = KIND_LABELS[row.kind];
  // A hub mod's install runs under the row's key; while it waits for another install, its line
  // says so instead of showing a download that does not move.
  const waiting = useHubInstallWait(status?.state === "running" ? row.key : null);
  return (
    <li className="card update-row" data-testid={`update-${row.key}`}>
      <div className="update-row-main">
        <input
          type="checkbox"
          checked={selected}
          disabled={applying}
          aria-label={`Update ${row.name}`}
          onChange={onToggle}
        />
        <div className="update-row-text">
          <div className="update-row-name">
            <span className="update-name">{row.name}</span>
            <Badge tone={kind.tone}>{kind.label}</Badge>
            {row.prerelease && (
              <Badge tone="amber" title="This mod has no stable release — the newer version is a beta.">
                beta
              </Badge>
            )}
            {row.repair && (
              <Badge
                tone="amber"
                title="Files are missing from this install; the same version is downloaded again."
              >
                repair
              </Badge>
            )}
            {row.restarts && (
              <Badge tone="amber" title="The launcher will restart itself">
                restarts
              </Badge>
            )}
          </div>
          <div className="update-version">
            {row.from && !row.repair && `v${row.from} → `}
            <span className="text-gold">{`v${row.to}`}</span>
          </div>
        </div>
        <div className="update-row-actions">
          {row.detail && (
            <button type="button" className="link-button" onClick={onNotes}>
              {notesOpen ? "Hide notes" : "Notes"}
            </button>
          )}
          <RowState status={status} task={task} applying={applying} onApply={onApply} />
        </div>
      </div>
      {status?.state === "running" && <ProgressLine task={task} waiting={waiting} />}
      {status?.state === "failed" && <p className="text-red update-row-error">{status.error}</p>}
      {notesOpen && row.detail && <p className="update-notes">{row.detail}</p>}
    </li>
  );
}

function RowState({
  status,
  task,
  applying,
  onApply,
}: {
  status: RunStatus | undefined;
  task: TaskTransfer | undefined;
  applying: boolean;
  onApply(): void;
}) {
  switch (status?.state) {
    case "running":
      return (
        <span className="update-running">
          <Spinner size={14} />
          {task && task.rate >= SHOWN_RATE ? formatRate(task.rate) : "Updating…"}
        </span>
      );
    case "done":
      return (
        <span className="text-green">
          {task && task.received > 0 ? `Updated · ${formatTransferBytes(task.received)}` : "Updated"}
        </span>
      );
    case "failed":
      return (
        <Button tone="danger" size="sm" disabled={applying} onClick={onApply}>
          Retry
        </Button>
      );
    default:
      return (
        <Button size="sm" disabled={applying} onClick={onApply}>
          Update
        </Button>
      );
  }
}

/** The text, bar and time left of a running row's download. */
export function progressLine(task: TaskTransfer | undefined): {
  text: string;
  percent: number;
  pulse: boolean;
  left: string | null;
} {
  const total = task?.total ?? null;
  const known = total !== null && total > 0;
  const received = task?.received ?? 0;
  const percent = known ? Math.min(100, (received / total) * 100) : received > 0 ? 100 : 0;
  const pulse = !known || received >= total;
  let text: string;
  if (!task || (received === 0 && !known)) text = "Starting…";
  else if (known && received >= total) text = `Installing · ${formatTransferBytes(total)}`;
  else if (known)
    text = `${formatTransferBytes(received)} / ${formatTransferBytes(total)} · ${Math.floor((received / total) * 100)}%`;
  else text = formatTransferBytes(received);
  const left =
    known && task && received < total && task.rate >= SHOWN_RATE
      ? `${formatClock(((total - received) / task.rate) * 1000)} left`
      : null;
  return { text, percent, pulse, left };
}

function ProgressLine({ task, waiting }: { task: TaskTransfer | undefined; waiting: string | null }) {
  const line = waiting === null ? progressLine(task) : { text: waiting, percent: 0, pulse: true, left: null };
  return (
    <div className="row-progress">
      <div className="row-progress-bar">
        <div
          className={line.pulse ? "row-progress-fill row-progress-pulse" : "row-progress-fill"}
          style={{ width: `${line.percent}%` }}
        />
      </div>
      <div className="row-progress-text">
        <span>{line.text}</span>
        {line.left && <span>{line.left}</span>}
      </div>
    </div>
  );
}

export const UpdatesView: Slot = Updates;
