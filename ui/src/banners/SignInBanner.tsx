// The hub sign-in banner, second of the banners: warns about a missing, expired, outdated or
// soon-ageing sign-in. It asks the back end afresh whenever the signed-in user changes.
import { useEffect, useRef, useState } from "react";
import { invoke, type SessionStatus } from "../bridge";
import { counted } from "../format";
import type { Slot } from "../frame/slot";
import { useHub } from "../hub/HubProvider";
import { readStorage, SIGN_IN_BANNER_DISMISSED, writeStorage } from "../storage";
import "../hub/hub.css";

const DAY_MS = 86_400_000;

/** The banner's text and button for a session, or null when nothing is to be shown. */
export function bannerFor(
  session: Pick<SessionStatus, "state" | "expires_at">,
  now: number = Date.now(),
): { text: string; button: string } | null {
  switch (session.state) {
    case "signed_out":
      return {
        text: "Sign in to the TALVORN hub to host and join public multiplayer games, rate mods and comment.",
        button: "Sign in",
      };
    case "expired":
      return {
        text: "Your hub sign-in has expired or was revoked. Public multiplayer games need it.",
        button: "Sign in again",
      };
    case "missing_scope":
      return {
        text: "Your hub sign-in is from before public games. Sign in again to list your games.",
        button: "Sign in again",
      };
    case "ok": {
      if (!session.expires_at) return null;
      const at = Date.parse(session.expires_at);
      if (Number.isNaN(at)) return null;
      const days = (at - now) / DAY_MS;
      if (days >= 14) return null;
      const when = days < 1 ? "today" : `in ${counted(Math.ceil(days), "day")}`;
      return {
        text: `Your hub sign-in expires ${when}. Sign in again to keep public multiplayer games working.`,
        button: "Sign in again",
      };
    }
    default:
      return null;
  }
}

function Banner() {
  const hub = useHub();
  const userId = hub.user?.id ?? null;
  const [session, setSession] = useState<SessionStatus | null>(null);
  const [notNow, setNotNow] = useState(false);
  const [dismissed, setDismissed] = useState(() => readStorage(SIGN_IN_BANNER_DISMISSED) === "1");
  const asked = useRef(0);

  useEffect(() => {
    const mine = ++asked.current;
    invoke("hub_session_check").then(
      (answer) => asked.current === mine && setSession(answer),
      () => {},
    );
  }, [userId]);

  if (!session || notNow) return null;
  if (session.state === "signed_out" && dismissed) return null;
  const shown = bannerFor(session);
  if (!shown) return null;

  const putAway = () => {
    if (session.state === "signed_out") {
      writeStorage(SIGN_IN_BANNER_DISMISSED, "1");
      setDismissed(true);
    }
    setNotNow(true);
  };
  return (
    <div className="signin-banner" role="region" aria-label="Hub sign-in">
      <span className="signin-banner-dot" aria-hidden="true" />
      <span className="signin-banner-text">{shown.text}</span>
      <button type="button" className="signin-banner-button" onClick={hub.signIn}>
        {shown.button}
      </button>
      <button type="button" className="signin-banner-later" onClick={putAway}>
        Not now
      </button>
    </div>
  );
}

export const SignInBanner: Slot = Banner;
