// The hub pairing dialog: asks the back end for a device code, opens the hub's link page in the
// browser, and polls until the player approves (or denies, or the code expires) there.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../bridge";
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

/** How long the dialog stays after approval. */
export const CLOSE_AFTER_APPROVAL_MS = 1200;

function Pairing() {
  const hub = useHub();
  const { open, opening, pairing, setPairing, close } = usePairing();
  const [phase, setPhase] = useState<Phase>("starting");
  const [error, setError] = useState<string | null>(null);
  const attempt = useRef(0);
  // The hub context changes when the user does (after approval); the dialog's runs must not
  // start again because of that, so they read it through a ref.
  const hubRef = useRef(hub);
  hubRef.current = hub;

  const start = useCallback(async () => {
    const mine = ++attempt.current;
    setError(null);
    setPhase("starting");
    try {
      const answer = await invoke("hub_auth_start");
      if (attempt.current !== mine) return;
      setPairing(answer);
      setPhase("waiting");
      await hubRef.current.openUrl(answer.verification_url);
    } catch (reason) {
      if (attempt.current !== mine) return;
      setError(errorText(reason));
      setPhase("starting");
    }
  }, [setPairing]);

  // Once per opening; closing makes any answer still on its way stale.
  useEffect(() => {
    if (!open) {
      attempt.current++;
      return;
    }
    start();
  }, [open, opening, start]);

  // The poll timer: runs only while waiting with a pairing held.
  useEffect(() => {
    if (!open || phase !== "waiting" || !pairing) return;
    let stopped = false;
    const timer = window.setInterval(async () => {
      try {
        const answer = await invoke("hub_auth_poll");
        if (stopped) return;
        if (answer.status === "approved") {
          setPhase("done");
          hubRef.current.refreshUser();
        } else if (answer.status === "denied") {
          setError("The request was denied on the website.");
          setPhase("starting");
        } else if (answer.status === "expired") {
          setError("That code expired. Start again for a fresh one.");
          setPhase("starting");
        }
      } catch (reason) {
        if (!stopped) setError(errorText(reason));
      }
    }, pollSeconds(pairing.interval) * 1000);
    return () => {
      stopped = true;
      window.clearInterval(timer);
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
            siteHost +
            "/link — approve the code below there, signed in with Discord."}
        </p>
        {error !== null && <ErrorNote>{error}</ErrorNote>}
        {phase === "done" ? (
          <p className="pairing-done">Linked. Welcome back.</p>
        ) : pairing ? (
          <>
            <div className="pairing-code-box">
              <span className="pairing-code-label">Your code</span>
              <span className="pairing-code selectable mono" data-testid="pairing-code">
                {pairing.user_code}
              </span>
            </div>
            <p className="pairing-waiting">
              Waiting for approval… <Spinner size={12} />
            </p>
            <div className="pairing-actions">
              <Button
                tone="neutral"
                size="sm"
                onClick={() => hub.openUrl(pairing.verification_url)}
              >
                Open the page again
              </Button>
              <Button tone="neutral" size="sm" onClick={close}>
                Cancel
              </Button>
            </div>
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
