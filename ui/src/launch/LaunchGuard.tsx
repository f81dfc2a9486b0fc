// The launch guard (`LaunchGuard`): every start of the game from the page goes through `run`.
// This first form runs the launch step at once; the pre-play checks, the "Before you play" dialog
// and update mode replace it here.
import { createContext, useContext, useMemo, type ReactNode } from "react";

export interface LaunchRequest {
  /** The caller's launch step; it may fail. */
  launch(): Promise<unknown>;
  /** Update mode: wait for the game to close, apply updates, then launch. */
  update?: boolean;
}

export interface LaunchGuard {
  /**
   * True once the launch step has run; false when the run was cancelled or replaced by a newer
   * request; rejects with the launch step's error.
   */
  run(request: LaunchRequest): Promise<boolean>;
}

const GuardContext = createContext<LaunchGuard | null>(null);

export function LaunchGuardProvider({
  onApplied,
  children,
}: {
  /** Called after the guard has applied updates. */
  onApplied(): void;
  children: ReactNode;
}) {
  void onApplied;
  const guard = useMemo<LaunchGuard>(
    () => ({ run: (request) => request.launch().then(() => true) }),
    [],
  );
  return <GuardContext.Provider value={guard}>{children}</GuardContext.Provider>;
}

export function useLaunchGuard(): LaunchGuard {
  const guard = useContext(GuardContext);
  if (!guard) throw new Error("useLaunchGuard must be used inside a <LaunchGuardProvider>");
  return guard;
}
