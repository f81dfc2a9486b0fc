// The update list (`UpdateList`), a page-wide store owned by the app frame. The frame reads the
// number of rows (the sidebar's badge) and calls `refresh` after the launch guard applied updates
// and after map installs; the store calls `onApplied` with the rows that an apply installed.
// Until the Updates view lands here, the list is empty.
import type { LauncherUpdater } from "./launcherUpdater";

export type UpdateKind = "launcher" | "modpack" | "content" | "code" | "tool";

/** One row: what the frame and the what's-new queue read of it. */
export interface UpdateRow {
  /** Unique; also the task id of the row's "transfer" events. */
  key: string;
  kind: UpdateKind;
  name: string;
  from: string | null;
  to: string;
}

export interface UpdateList {
  rows: readonly UpdateRow[];
  refresh(): Promise<void>;
}

export interface UpdateListOptions {
  updater: LauncherUpdater;
  /** The rows an apply installed, in run order (only when at least one succeeded). */
  onApplied(rows: readonly UpdateRow[]): void;
}

const empty: UpdateList = { rows: [], refresh: () => Promise.resolve() };

export function useUpdateList(options: UpdateListOptions): UpdateList {
  void options;
  return empty;
}
