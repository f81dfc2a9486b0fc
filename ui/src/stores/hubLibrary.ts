// The hub library (`HubLibrary`), the page-wide store of installed hub mods owned by the app
// frame: the hub state, its available updates, integrity and conflict marks, and the one change
// that may run at a time. The frame calls `refresh` and then `checkUpdates` after updates were
// applied; views change hub mods only through `run`.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  errorText,
  invoke,
  type CommandArgs,
  type ConflictPair,
  type HubState,
  type ProfileEntry,
  type UpdateItem,
  type VerifyResult,
} from "../bridge";
import { runHubInstall, useHubInstallWait } from "./hubInstall";

/** The commands that change hub mods; each answers the new `HubState`. */
export type HubChange =
  | "hub_install"
  | "hub_uninstall"
  | "hub_set_order"
  | "hub_set_enabled"
  | "hub_profile_switch"
  | "hub_profile_create"
  | "hub_profile_delete";

export interface HubLibrary {
  state: HubState | null;
  updates: readonly UpdateItem[];
  /** The verify result of each installed mod, by slug. */
  verified: ReadonlyMap<string, VerifyResult>;
  conflicts: readonly ConflictPair[];
  /** The key of the one running change (a slug, or "profile"), or null. */
  busy: string | null;
  /**
   * While the running change is an install that waits for another install (of this window or of
   * a headless map install) to finish, the text that says so; else null.
   */
  waiting: string | null;
  /** The last error text ("Cannot read the installed mods: ..." or a failed change), or null. */
  error: string | null;
  refresh(): Promise<void>;
  checkUpdates(): Promise<void>;
  /** Runs one change under a busy key; answers whether it succeeded. */
  run<K extends HubChange>(key: string, command: K, args: CommandArgs<K>): Promise<boolean>;
  clearError(): void;
}

/** The name of the library's install among the page's hub installs (one change runs at a time). */
const LIBRARY_INSTALL = "hub-library";

function isHubState(value: unknown): value is HubState {
  return typeof value === "object" && value !== null && "installed" in value;
}

/**
 * `onChange` is called after every change that ran, whatever its outcome (a change can be saved
 * although its last step failed): what else the page derives from the hub mods is stale then.
 */
export function useHubLibrary({ onChange }: { onChange?: () => void } = {}): HubLibrary {
  const [state, setState] = useState<HubState | null>(null);
  const [updates, setUpdates] = useState<readonly UpdateItem[]>([]);
  const [verified, setVerified] = useState<ReadonlyMap<string, VerifyResult>>(new Map());
  const [conflicts, setConflicts] = useState<readonly ConflictPair[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const waiting = useHubInstallWait(busy !== null ? LIBRARY_INSTALL : null);
  const changed = useRef(onChange);
  changed.current = onChange;

  const refresh = useCallback(async () => {
    let answer: HubState;
    try {
      answer = await invoke("hub_state");
    } catch (reason) {
      setError(`Cannot read the installed mods: ${errorText(reason)}`);
      return;
    }
    setState(answer);
    setError(null);
    invoke("hub_verify_installed").then(
      (list) => setVerified(new Map(list.map((result) => [result.slug, result]))),
      () => setVerified(new Map()),
    );
    invoke("hub_check_conflicts").then(
      (report) => setConflicts(Array.isArray(report?.pairs) ? report.pairs : []),
      () => setConflicts([]),
    );
  }, []);

  const checkUpdates = useCallback(async () => {
    try {
      const list = await invoke("hub_check_updates");
      setUpdates(Array.isArray(list) ? list : []);
    } catch {
      setUpdates([]);
    }
  }, []);

  const run = useCallback(
    async <K extends HubChange>(key: string, command: K, args: CommandArgs<K>) => {
      // One change at a time, also when two clicks land before the page redraws.
      if (running.current) return false;
      running.current = true;
      setBusy(key);
      setError(null);
      try {
        const answer: unknown =
          command === "hub_install"
            ? await runHubInstall(LIBRARY_INSTALL, args as CommandArgs<"hub_install">)
            : await (invoke as (name: HubChange, args: unknown) => Promise<unknown>)(command, args);
        if (isHubState(answer)) setState(answer);
        await refresh();
        await checkUpdates();
        changed.current?.();
        return true;
      } catch (reason) {
        // A change can be saved although its last step failed (the mirror into the game), so
        // the list is read again; the failure's text is what stays shown.
        const text = errorText(reason);
        await refresh();
        setError(text);
        changed.current?.();
        return false;
      } finally {
        running.current = false;
        setBusy(null);
      }
    },
    [refresh, checkUpdates],
  );

  const clearError = useCallback(() => setError(null), []);

  useEffect(() => {
    refresh().then(checkUpdates);
  }, [refresh, checkUpdates]);

  return useMemo(
    () => ({
      state,
      updates,
      verified,
      conflicts,
      busy,
      waiting,
      error,
      refresh,
      checkUpdates,
      run,
      clearError,
    }),
    [state, updates, verified, conflicts, busy, waiting, error, refresh, checkUpdates, run, clearError],
  );
}

/** The entries of the active profile, in load order; none while the state is not known. */
export function activeEntries(state: HubState | null): readonly ProfileEntry[] {
  if (!state) return [];
  return state.profiles.find((p) => p.name === state.active)?.entries ?? [];
}

/** The update of a slug in the library's update list, if any. */
export function updateFor(updates: readonly UpdateItem[], slug: string): UpdateItem | undefined {
  return updates.find((u) => u.slug === slug);
}

/** The mods a slug is in conflict with: the other side's slug ("another mod") and the count. */
export function conflictsOf(
  state: HubState | null,
  pairs: readonly ConflictPair[],
  slug: string,
): { other: string; shared: number }[] {
  const byRelease = new Map((state?.installed ?? []).map((m) => [m.release_id, m.slug]));
  const found: { other: string; shared: number }[] = [];
  for (const pair of pairs) {
    let otherRelease: string;
    if (byRelease.get(pair.a) === slug) otherRelease = pair.b;
    else if (byRelease.get(pair.b) === slug) otherRelease = pair.a;
    else continue;
    found.push({ other: byRelease.get(otherRelease) ?? "another mod", shared: pair.shared_chunks });
  }
  return found;
}
