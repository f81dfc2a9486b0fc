// The launcher's own update (`LauncherUpdater`), created once by the app frame: one check when
// the page starts, and the install that the banner and the Updates view's "launcher" row share.
// The sidebar's pill reads `status` and `version`; the banner, the update list and the Updates
// view read the rest. The download's progress also goes to every transfer sampler as the task
// "launcher".
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { checkForUpdate, downloadAndInstall, errorText, type LauncherUpdate } from "../bridge";
import { pushLocalTransfer } from "../transfer/transferStats";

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
  /** The download's size; 0 while unknown. */
  totalBytes: number;
  checkError: string | null;
  /** Text of the last failed install, or null; cleared when an install starts again. */
  installError: string | null;
  /** Installs the found update (nothing without one); rejects with the install's error. */
  handleInstall(): Promise<void>;
  dismiss(): void;
  recheck(): Promise<void>;
}

export const LAUNCHER_TASK = "launcher";

export function useLauncherUpdater(): LauncherUpdater {
  const [update, setUpdate] = useState<LauncherUpdate | null>(null);
  const [status, setStatus] = useState<UpdaterStatus>("idle");
  const [downloadedBytes, setDownloaded] = useState(0);
  const [totalBytes, setTotal] = useState(0);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const found = useRef<LauncherUpdate | null>(null);

  const recheck = useCallback(async () => {
    setStatus("checking");
    try {
      const answer = await checkForUpdate();
      found.current = answer ?? null;
      setUpdate(answer ?? null);
      setStatus(answer ? "available" : "idle");
      setCheckError(null);
    } catch (error) {
      console.error("Update check failed:", error);
      setCheckError(errorText(error));
      setStatus("idle");
    }
  }, []);

  const handleInstall = useCallback(async () => {
    if (!found.current) return;
    setStatus("downloading");
    setInstallError(null);
    setDownloaded(0);
    setTotal(0);
    let downloaded = 0;
    let total: number | null = null;
    try {
      await downloadAndInstall((message) => {
        switch (message.event) {
          case "Started": {
            const length = message.data?.contentLength;
            total = typeof length === "number" && length > 0 ? length : null;
            setTotal(total ?? 0);
            break;
          }
          case "Progress":
            downloaded += message.data?.chunkLength ?? 0;
            setDownloaded(downloaded);
            pushLocalTransfer({ task: LAUNCHER_TASK, received: downloaded, total, written: 0 });
            break;
          case "Finished":
            setStatus("done");
            break;
        }
      });
    } catch (error) {
      console.error("Failed to install update:", error);
      setInstallError(errorText(error));
      setStatus("error");
      throw errorText(error);
    }
  }, []);

  const dismiss = useCallback(() => setStatus("dismissed"), []);

  // The one check of the page's life (a second mount of the same frame does not check again).
  const checked = useRef(false);
  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    void recheck();
  }, [recheck]);

  return useMemo(
    () => ({
      status,
      version: update ? String(update.version) : null,
      downloadedBytes,
      totalBytes,
      checkError,
      installError,
      handleInstall,
      dismiss,
      recheck,
    }),
    [
      status,
      update,
      downloadedBytes,
      totalBytes,
      checkError,
      installError,
      handleInstall,
      dismiss,
      recheck,
    ],
  );
}
