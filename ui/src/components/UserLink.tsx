import type { ReactNode } from "react";
import { useFrame } from "../frame/FrameContext";

/** A user's name that opens their user page when the id is known; plain text otherwise. */
export function UserLink({ id, children }: { id?: string | null; children: ReactNode }) {
  const frame = useFrame();
  if (!id) return <span className="tv-user-name">{children}</span>;
  return (
    <button type="button" className="tv-user-link" onClick={() => frame.openUser(id)}>
      {children}
    </button>
  );
}
