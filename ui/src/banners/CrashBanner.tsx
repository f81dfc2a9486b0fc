// The crash report banner, third of the banners: after the game crashed it offers to send a
// report to the hub, says what is sent, and, when the hub asks for it, offers the full dump too.
// It is about the first crash in the list that is new or whose dump the hub asked for.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, type Crash } from "../bridge";
import { crashActions, revealCrashFolder, useCrashList } from "../crash/crashList";
import { crashFailure, crashWhen, dumpSize } from "../crash/describe";
import type { Slot } from "../frame/slot";
import { useHub } from "../hub/HubProvider";
import "../crash/crash.css";

/** The crash the banner is about: the first that is new or whose dump the hub asked for. */
export function bannerCrash(crashes: readonly Crash[] | null): Crash | null {
  return crashes?.find((c) => c.status === "new" || c.dump_requested) ?? null;
}

function Banner() {
  const crashes = useCrashList();
  const hub = useHub();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [signedOut, setSignedOut] = useState(false);
  const [details, setDetails] = useState(false);
  const [thanks, setThanks] = useState<string | null>(null);
  const running = useRef(false);

  const crash = bannerCrash(crashes);
  const crashId = crash?.id ?? null;
  // A different crash starts without the last one's error and details.
  useEffect(() => {
    setError(null);
    setDetails(false);
  }, [crashId]);
  // A new sign-in may be accepted where the last one was refused.
  useEffect(() => setSignedOut(false), [hub.user]);

  // Runs one action at a time; its answer is the thank-you to hold, if any.
  const run = async (action: () => Promise<string | null>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const message = await action();
      if (message !== null) setThanks(message);
      setSignedOut(false);
      setDetails(false);
    } catch (reason) {
      const failure = crashFailure(errorText(reason));
      setSignedOut(failure.signedOut);
      setError(failure.text);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  if (thanks !== null) {
    return (
      <Strip
        text={<div>{thanks}</div>}
        actions={
          <button type="button" className="crash-banner-plain" onClick={() => setThanks(null)}>
            Close
          </button>
        }
      />
    );
  }
  if (!crash) return null;

  const errorLine = error !== null && <div className="crash-banner-error">{error}</div>;
  const signInButton = (
    <button type="button" className="crash-banner-primary" onClick={hub.signIn}>
      Sign in to send
    </button>
  );
  const actionButton = (label: string, busyLabel: string, action: () => Promise<string | null>) => (
    <button type="button" className="crash-banner-primary" disabled={busy} onClick={() => run(action)}>
      {busy ? busyLabel : label}
    </button>
  );
  const plainButton = (label: string, action: () => Promise<void>) => (
    <button
      type="button"
      className="crash-banner-plain"
      disabled={busy}
      onClick={() => run(() => action().then(() => null))}
    >
      {label}
    </button>
  );

  if (crash.dump_requested) {
    return (
      <Strip
        text={
          <>
            <div>
              {"Thanks, the report is in. This crash is new to us: would you also send the full " +
                `crash dump (about ${dumpSize(crash.dump_bytes)})?`}
            </div>
            <div className="crash-banner-note">
              It is a copy of the game's memory when it crashed, so it can hold things like your
              in-game name and what was on screen.
            </div>
            {errorLine}
          </>
        }
        actions={
          <>
            {signedOut
              ? signInButton
              : actionButton("Send full dump", "Uploading…", () =>
                  crashActions.sendDump(crash.id).then(() => "Thanks, the crash dump is in."),
                )}
            {plainButton("No thanks", () => crashActions.declineDump(crash.id))}
          </>
        }
      />
    );
  }

  return (
    <Strip
      text={
        <>
          <div>
            {`The game crashed ${crashWhen(crash)}. Send a crash report so we can find the cause?`}
          </div>
          {details && <SentDetails crash={crash} />}
          {errorLine}
        </>
      }
      actions={
        <>
          {hub.user && !signedOut
            ? actionButton("Send report", "Sending…", () =>
                crashActions
                  .send(crash.id)
                  .then((dumpWanted) => (dumpWanted ? null : "Thanks, the crash report is in.")),
              )
            : signInButton}
          <button
            type="button"
            className="crash-banner-plain"
            aria-expanded={details}
            onClick={() => setDetails((shown) => !shown)}
          >
            {details ? "Hide details" : "What's sent?"}
          </button>
          {plainButton("Not now", () => crashActions.dismiss(crash.id))}
        </>
      }
    />
  );
}

/** The gold strip: a dot, the text at the left, the buttons at the right. */
function Strip({ text, actions }: { text: ReactNode; actions: ReactNode }) {
  return (
    <div className="crash-banner" role="region" aria-label="Crash report">
      <span className="crash-banner-dot" aria-hidden="true" />
      <div className="crash-banner-text">{text}</div>
      <div className="crash-banner-actions">{actions}</div>
    </div>
  );
}

function SentDetails({ crash }: { crash: Crash }) {
  const lines = [
    "• Where it crashed, the game build, the map, and how long it had run",
    "• A trimmed crash dump: the threads and loaded modules, without the game's memory",
    ...(crash.log_saved ? ["• UE4SS.log from that session"] : []),
    "• Your installed mods and their versions",
    "• Removed first: your PC's and Epic account's IDs, and your Windows user name in file paths",
  ];
  return (
    <div className="crash-banner-details" data-testid="crash-details">
      {lines.map((line) => (
        <div key={line}>{line}</div>
      ))}
      <button
        type="button"
        className="crash-files-link"
        onClick={() => revealCrashFolder(crash.folder)}
      >
        Show the crash files
      </button>
    </div>
  );
}

export const CrashBanner: Slot = Banner;
