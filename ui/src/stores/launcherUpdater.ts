// The launcher's own update (`LauncherUpdater`), created once by the app frame. The sidebar's
// pill reads `status` and `version`; the banner, the update list and the Updates view read the
// rest. Until the self-update lands here, the page knows of no update.
export type UpdaterStatus =
  | "idle"
  | "checking"
  | "available"
  | "downloading"
  | "done"
  | "error"
  | "dismissed";

export interface LauncherUpdater {
  status: UpdaterStatus;
  /** Version of the update found by the check, or null. */
  version: string | null;
  downloadedBytes: number;
  totalBytes: number;
  checkError: string | null;
  handleInstall(): Promise<void>;
  dismiss(): void;
  recheck(): Promise<void>;
}

const idle: LauncherUpdater = {
  status: "idle",
  version: null,
  downloadedBytes: 0,
  totalBytes: 0,
  checkError: null,
  handleInstall: () => Promise.resolve(),
  dismiss: () => {},
  recheck: () => Promise.resolve(),
};

export function useLauncherUpdater(): LauncherUpdater {
  return idle;
}
