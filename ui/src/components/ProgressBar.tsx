/** The share of a progress bar filled for a percent: 0 to 100, whatever the event carried. */
export function barPercent(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

/**
 * A progress bar on the hover-surface track: the gold gradient, or green for a finished run.
 * "thin" draws the slim bar of a card.
 */
export function ProgressBar({
  percent,
  tone = "gold",
  thin = false,
  label,
}: {
  percent: number;
  tone?: "gold" | "green";
  thin?: boolean;
  label?: string;
}) {
  const value = barPercent(percent);
  return (
    <div
      className={`tv-progress${thin ? " tv-progress-thin" : ""}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(value)}
    >
      <div className={`tv-progress-fill tv-progress-${tone}`} style={{ width: `${value}%` }} />
    </div>
  );
}
