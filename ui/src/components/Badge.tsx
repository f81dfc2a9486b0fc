import type { ReactNode } from "react";

export type BadgeTone = "neutral" | "gold" | "green" | "red" | "amber" | "blue";

/** A small pill-shaped label in a tone, with an optional tooltip; may hold an icon. */
export function Badge({
  tone = "neutral",
  title,
  children,
}: {
  tone?: BadgeTone;
  title?: string;
  children: ReactNode;
}) {
  return (
    <span className={`tv-badge tv-badge-${tone}`} title={title}>
      {children}
    </span>
  );
}
