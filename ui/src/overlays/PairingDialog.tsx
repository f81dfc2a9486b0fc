// The hub pairing dialog: asks the back end for a device code, opens the hub's link page in the
// browser, and polls until the player approves (or denies, or the code expires) there.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, type HubAuthStart } from "../bridge";
import { Button, ErrorNote, Spinner } from "../components";
import { siteHost } from "../config";
import type { Slot } from "../frame/slot";
import { useHub, usePairing } from "../hub/HubProvider";
import "../hub/hub.css";

type Phase = "starting" | "waiting" | "done";

/** Seconds between polls: the hub's `interval`, never below 2 (also when missing or not a number). */
export function pollSeconds(interval: unknown): number {
  const n = typeof interval === "number" && Number.isFinite(interval) ? interval : 2;
  return Math.max(2, n);
}

/** The error of a browser that would not open the link page; the code can still be typed there. */
export function browserText(reason: unknown): string {
  return `The browser did not open (${errorText(reason)}). Open ${siteHost()}/link yourself and enter the code.`;
}

/** How long the dialog stays after approval. */
export const CLOSE_AFTER_APPROVAL_MS = 1200;

function Pairing() {
  const hub = useHub();
  const { open, opening, pairing, setPairing, close } = usePairing();
  const [phase, setPhase] = useState<Phase>("starting");
  const [error, setError] = useState<string | null>(null);
  // The held code was denied or has expired: it is shown as it was, but nothing waits for it.
  const [ended, setEnded] = useState(false);
  const attempt = useRef(0);
  // The hub context changes when the user does (after approval); the dialog's runs must not
  // start again because of that, so they read it through a ref.
  const hubRef = useRef(hub);
  hubRef.current = hub;

  const start = useCallback(async () => {
    const mine = ++attempt.current;
    setError(null);
    setEnded(false);
    setPairing(null);
    setPhase("starting");
    let answer: HubAuthStart;
    try {
      answer = await invoke("hub_auth_start");
    } catch (reason) {
      if (attempt.current !== mine) return;
      setError(errorText(reason));
      setPhase("starting");
      return;
    }
    if (attempt.current !== mine) return;
    setPairing(answer);
    setPhase("waiting");
    // The code is held and polled for either way: the player can open the page by hand, or
    // with "Open the page again", so a browser that would not open is only told.
    try {
      await hubRef.current.openUrl(answer.verification_url);
    } catch (reason) {
      if (attempt.current === mine) setError(browserText(reason));
    }
  }, [setPairing]);

  const openAgain = async (address: string) => {
    try {
      await hub.openUrl(address);
      setError(null);
    } catch (reason) {
      setError(browserText(reason));
    }
  };

  // Once per opening; closing makes any answer still on its way stale.
  useEffect(() => {
    if (!open) {
      attempt.current++;
      return;
    }
    start();
  }, [open, opening, start]);

  // The poll timer: runs only while waiting with a pairing held. The next poll is timed from the
  // answer of the one before, so polls never overlap however long the hub takes to answer.
  useEffect(() => {
    if (!open || phase !== "waiting" || !pairing) return;
    let stopped = false;
    let timer: number | undefined;
    const every = pollSeconds(pairing.interval) * 1000;
    const poll = async () => {
      try {
        const answer = await invoke("hub_auth_poll");
        if (stopped) return;
        if (answer.status === "approved") {
          setPhase("done");
          hubRef.current.refreshUser();
          return;
        } else if (answer.status === "denied") {
          setError("The request was denied on the website.");
          setEnded(true);
          setPhase("starting");
          return;
        } else if (answer.status === "expired") {
          setError("That code expired. Start again for a fresh one.");
          setEnded(true);
          setPhase("starting");
          return;
        }
      } catch (reason) {
        if (stopped) return;
        setError(errorText(reason));
      }
      timer = window.setTimeout(poll, every);
    };
    timer = window.setTimeout(poll, every);
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [open, phase, pairing]);

  useEffect(() => {
    if (!open || phase !== "done") return;
    const timer = window.setTimeout(close, CLOSE_AFTER_APPROVAL_MS);
    return () => window.clearTimeout(timer);
  }, [open, phase, close]);

  if (!open) return null;
  return (
    <div className="overlay pairing-overlay" onClick={close}>
      <div
        className="pairing-card"
        role="dialog"
        aria-modal="true"
        aria-label="Sign in to the hub"
        onClick={(event) => event.stopPropagation()}
      >
        <h2 className="pairing-title">Sign in to the Hub</h2>
        <p className="pairing-text">
          {"Public multiplayer games, ratings and comments need a hub account. Your browser opens at " +
            siteHost() +
            "/link — approve the code below there, signed in with Discord."}
        </p>
        {error !== null && <ErrorNote>{error}</ErrorNote>}
        {phase === "done" ? (
          <p className="pairing-done">Linked. Welcome back.</p>
        ) : pairing ? (
          <>
            <div className={ended ? "pairing-code-box pairing-code-ended" : "pairing-code-box"}>
              <span className="pairing-code-label">Your code</span>
              <span className="pairing-code selectable mono" data-testid="pairing-code">
                {pairing.user_code}
              </span>
            </div>
            {ended ? (
              <div className="pairing-actions">
                <Button size="sm" onClick={start}>
                  Get a new code
                </Button>
                <Button tone="neutral" size="sm" onClick={close}>
                  Cancel
                </Button>
              </div>
            ) : (
              <>
                <p className="pairing-waiting">
                  Waiting for approval… <Spinner size={12} />
                </p>
                <div className="pairing-actions">
                  <Button
                    tone="neutral"
                    size="sm"
                    onClick={() => openAgain(pairing.verification_url)}
                  >
                    Open the page again
                  </Button>
                  <Button tone="neutral" size="sm" onClick={close}>
                    Cancel
                  </Button>
                </div>
              </>
            )}
          </>
        ) : (
          <div className="pairing-asking">
            <Spinner size={16} />
            <span>Asking the hub for a code…</span>
            <Button tone="neutral" size="sm" onClick={start}>
              Retry
            </Button>
          </div>
        )}
        <p className="pairing-foot">
          The launcher receives a key limited to reading, rating, commenting and listing your
          multiplayer games — it cannot publish mods. Revoke it any time under Account → API keys on
          the website.
        </p>
      </div>
    </div>
  );
}

export const PairingDialog: Slot = Pairing;
