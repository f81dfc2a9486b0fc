export type AvatarSize = "xs" | "sm" | "lg";

/** A circular picture; an empty circle when there is no address. */
export function Avatar({
  src,
  size = "sm",
  alt = "",
}: {
  src?: string | null;
  size?: AvatarSize;
  alt?: string;
}) {
  if (!src) return <span className={`tv-avatar tv-avatar-${size} tv-avatar-empty`} aria-hidden="true" />;
  return <img className={`tv-avatar tv-avatar-${size}`} src={src} alt={alt} />;
}
