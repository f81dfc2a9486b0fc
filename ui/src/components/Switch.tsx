/**
 * A sliding on/off switch, announced as a switch with its label. Green when on; when off it is
 * plain, or red-tinted with `offTone` "red" (the modding switch). `title` is its tooltip.
 */
export function Switch({
  on,
  label,
  title,
  disabled,
  offTone = "plain",
  onToggle,
}: {
  on: boolean;
  label: string;
  title?: string;
  disabled?: boolean;
  offTone?: "plain" | "red";
  onToggle(): void;
}) {
  const classes = `tv-switch ${on ? "tv-switch-on" : `tv-switch-off tv-switch-off-${offTone}`}`;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      title={title}
      disabled={disabled}
      className={classes}
      onClick={onToggle}
    >
      <span className="tv-switch-knob" aria-hidden="true" />
    </button>
  );
}
