// The transfer panel of the Updates view: a speed chart of the last minute, four figures, and
// the run's progress line. It draws what its sampler published at the last tick.
import { formatClock, formatRate, formatTransferBytes } from "../format";
import type { TransferStats } from "./transferStats";
import { HISTORY_SAMPLES } from "./transferStats";
import "./transfer.css";

/** A row's state in the run, as the panel reads it. */
export type RunStatus = { state: "running" } | { state: "done" } | { state: "failed"; error: string };

// The chart's least top: enough to draw an empty history, small enough that a slow download
// (30 KB/s) still fills the chart instead of lying flat on its base line.
const CHART_FLOOR = 1024;
const CHART_HEIGHT = 100;
const BAR_WIDTH = 0.76;

/** The chart's top: the largest value of the history, at least 1 KiB/s, with a tenth of room. */
export function chartTop(history: TransferStats["history"]): number {
  let top = CHART_FLOOR;
  for (const s of history) top = Math.max(top, s.net, s.disk);
  return top * 1.1;
}

/**
 * The run's share done, 0 to 1: finished rows plus the running row's share received (0 while its
 * total is unknown), over the run's rows.
 */
export function runProgress(
  runKeys: readonly string[],
  statuses: Readonly<Record<string, RunStatus | undefined>>,
  stats: TransferStats,
): { finished: number; failed: number; share: number } {
  let finished = 0;
  let failed = 0;
  let running = 0;
  for (const key of runKeys) {
    const status = statuses[key];
    if (status?.state === "done") finished++;
    else if (status?.state === "failed") {
      finished++;
      failed++;
    } else if (status?.state === "running") {
      const task = stats.tasks[key];
      if (task && task.total && task.total > 0) running = Math.min(1, task.received / task.total);
    }
  }
  const share = runKeys.length > 0 ? (finished + running) / runKeys.length : 0;
  return { finished, failed, share };
}

function SpeedChart({ stats }: { stats: TransferStats }) {
  const { history } = stats;
  const top = chartTop(history);
  const y = (value: number) => CHART_HEIGHT - (value / top) * CHART_HEIGHT;
  const offset = HISTORY_SAMPLES - history.length;
  const disk =
    history.length >= 2
      ? history.map((s, i) => `${(offset + i + 0.5).toFixed(2)},${y(s.disk).toFixed(2)}`).join(" ")
      : null;
  return (
    <div className="transfer-chart">
      <svg
        viewBox={`0 0 ${HISTORY_SAMPLES} ${CHART_HEIGHT}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={`Download speed over the last minute, now ${formatRate(stats.current)}`}
      >
        {[25, 50, 75].map((p) => (
          <line
            key={p}
            className="transfer-grid"
            x1={0}
            x2={HISTORY_SAMPLES}
            y1={CHART_HEIGHT - p}
            y2={CHART_HEIGHT - p}
          />
        ))}
        {history.map((s, i) => (
          <rect
            key={i}
            className="transfer-bar"
            x={offset + i + (1 - BAR_WIDTH) / 2}
            width={BAR_WIDTH}
            y={y(s.net)}
            height={CHART_HEIGHT - y(s.net)}
          />
        ))}
        {disk && <polyline className="transfer-disk" points={disk} />}
        <line className="transfer-base" x1={0} x2={HISTORY_SAMPLES} y1={CHART_HEIGHT} y2={CHART_HEIGHT} />
      </svg>
      <span className="transfer-top">{formatRate(top)}</span>
      {history.length === 0 && <span className="transfer-waiting">Waiting for the first bytes…</span>}
    </div>
  );
}

export function TransferPanel({
  stats,
  applying,
  runKeys,
  statuses,
}: {
  stats: TransferStats;
  applying: boolean;
  runKeys: readonly string[];
  statuses: Readonly<Record<string, RunStatus | undefined>>;
}) {
  const n = runKeys.length;
  const { finished, failed, share } = runProgress(runKeys, statuses, stats);
  const title = applying ? "Downloading" : failed > 0 ? "Finished with errors" : "Finished";
  const line = applying
    ? `Updating ${Math.min(finished + 1, n)} of ${n} · ${Math.floor(share * 100)}%`
    : `${finished - failed} of ${n} updated`;
  const width = applying ? share * 100 : 100;
  return (
    <section className="card transfer-panel" aria-label="Transfer">
      <div className="transfer-top-row">
        <SpeedChart stats={stats} />
        <div className="transfer-figures">
          <h3 className="transfer-title">{title}</h3>
          <dl>
            <Figure label="Current" value={formatRate(stats.current)} />
            <Figure label="Peak" value={formatRate(stats.peak)} />
            <Figure label="Total" value={formatTransferBytes(stats.received)} />
            <Figure label="Disk usage" value={formatRate(stats.diskRate)} />
          </dl>
          <div className="transfer-legend">
            <span className="transfer-legend-net">Network</span>
            <span className="transfer-legend-disk">Disk</span>
          </div>
        </div>
      </div>
      <div className="transfer-bottom">
        <span>{line}</span>
        <span className="transfer-elapsed">
          {formatClock(stats.elapsed)}
          {applying ? " elapsed" : " total"}
        </span>
      </div>
      <div className="transfer-run-bar" role="progressbar" aria-valuenow={Math.round(width)}>
        <div
          className={failed > 0 ? "transfer-run-fill transfer-run-failed" : "transfer-run-fill"}
          style={{ width: `${width}%` }}
        />
      </div>
    </section>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="transfer-figure">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}
