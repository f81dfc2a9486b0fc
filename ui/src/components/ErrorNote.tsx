import type { ReactNode } from "react";
import { WarningIcon } from "./icons";

/** An error text beside the control that caused it: red-bordered, with a warning triangle. */
export function ErrorNote({ children }: { children: ReactNode }) {
  return (
    <p className="tv-error-note">
      <WarningIcon size={16} className="tv-error-note-icon" />
      <span>{children}</span>
    </p>
  );
}
