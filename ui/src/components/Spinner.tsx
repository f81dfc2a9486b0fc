/** A small turning circle, announced as a status "Loading". */
export function Spinner({ size = 16 }: { size?: number }) {
  return (
    <span
      className="tv-spinner"
      role="status"
      aria-label="Loading"
      style={{ width: size, height: size }}
    />
  );
}
