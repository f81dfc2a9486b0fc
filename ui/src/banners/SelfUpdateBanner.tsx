// The launcher self-update banner, first of the banners: shown while a found update is
// available, downloading, done or failed.
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import "./selfUpdate.css";

const HIDDEN = new Set(["idle", "checking", "dismissed"]);

function Banner() {
  const { updater, chooseView } = useFrame();
  const { status, version, downloadedBytes, totalBytes } = updater;
  if (!version || HIDDEN.has(status)) return null;
  const install = () => {
    // A failure shows its text and "Retry Update".
    updater.handleInstall().catch(() => {});
  };
  return (
    <div className="self-update-banner" role="region" aria-label="Launcher update">
      <span className="pulse-dot pulse-dot-gold" aria-hidden="true" />
      <span>
        Update Available: <strong className="text-gold">v{version}</strong>
        {status === "downloading" && totalBytes > 0 && (
          <> ({Math.round((downloadedBytes / totalBytes) * 100)}%)</>
        )}
      </span>
      <span className="self-update-actions">
        {status === "available" && (
          <>
            <button type="button" className="tv-accent self-update-now" onClick={install}>
              Update Now
            </button>
            <button type="button" className="link-button" onClick={() => chooseView("updates")}>
              All updates
            </button>
            <button
              type="button"
              className="plain-button"
              title="Dismiss"
              aria-label="Dismiss"
              onClick={updater.dismiss}
            >
              ✕
            </button>
          </>
        )}
        {status === "downloading" && <span className="text-gold">Downloading...</span>}
        {status === "done" && <span className="text-green">Restarting launcher...</span>}
        {status === "error" && (
          <>
            {updater.installError !== null && (
              <span className="text-red self-update-error">{updater.installError}</span>
            )}
            <button type="button" className="plain-button text-red" onClick={install}>
              Retry Update
            </button>
          </>
        )}
      </span>
    </div>
  );
}

export const SelfUpdateBanner: Slot = Banner;
