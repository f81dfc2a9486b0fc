// The hub account control at the right end of the header: a sign-in button, or the signed-in
// user's pill with its menu (manage keys on the website, sign out).
import { useEffect, useRef, useState } from "react";
import { Button, ChevronDownIcon } from "../components";
import { siteRoot } from "../config";
import type { Slot } from "../frame/slot";
import { absolute } from "../hub/client";
import { useHub } from "../hub/HubProvider";
import "../hub/hub.css";

function Account() {
  const hub = useHub();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  if (!hub.ready) return <span className="account-placeholder" aria-hidden="true" />;
  const user = hub.user;
  if (!user) {
    return (
      <Button
        size="sm"
        title="Needed for public multiplayer games, ratings and comments"
        onClick={hub.signIn}
      >
        Sign in to the Hub
      </Button>
    );
  }

  const shown = user.display_name || user.username;
  const avatar = absolute(user.avatar_url);
  return (
    <div className="account" ref={box}>
      <button
        type="button"
        className="account-pill"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {avatar ? (
          <img className="tv-avatar tv-avatar-xs" src={avatar} alt="" />
        ) : (
          <span className="account-initial" aria-hidden="true">
            {Array.from(shown)[0]?.toUpperCase() ?? ""}
          </span>
        )}
        <span className="account-name">{shown}</span>
        <ChevronDownIcon size={14} className={open ? "account-chevron-open" : undefined} />
      </button>
      {open && (
        <div className="account-menu" role="menu">
          <div className="account-menu-name">{shown}</div>
          <div className="account-menu-line">{`Signed in to the Hub as @${user.username}`}</div>
          <button
            type="button"
            role="menuitem"
            className="account-menu-item"
            title="Manage or revoke this launcher's access"
            onClick={() => {
              setOpen(false);
              hub.openUrl(siteRoot() + "/account/keys").catch(() => {});
            }}
          >
            Manage keys ↗
          </button>
          <button
            type="button"
            role="menuitem"
            className="account-menu-item"
            title="Forget this account on this machine"
            onClick={() => {
              setOpen(false);
              hub.signOut();
            }}
          >
            Sign out
          </button>
        </div>
      )}
    </div>
  );
}

export const AccountControl: Slot = Account;
