// The page's configuration. The maker's site root (a secure web origin, used for links and for
// the hub's image addresses) and the community chat invite belong to the deployment: they are the
// back end's build settings (TALVORN_SITE_URL, TALVORN_CHAT_INVITE), which the window hands the
// page through its script interface (its `config`, read by the bridge), so one configured build
// shows the same site everywhere. Outside the window (no interface, or a value missing) the placeholders
// under the reserved .invalid domain stand in. The values are read on every call, never cached.

import { pageConfig, type PageConfig } from "./bridge";

const PLACEHOLDER_SITE = "https://talvorn.invalid";
const PLACEHOLDER_CHAT = "https://talvorn.invalid/discord";

function value(key: keyof PageConfig): string | null {
  const found = pageConfig()?.[key];
  return typeof found === "string" && found.trim() !== "" ? found.trim() : null;
}

/** The maker's site, without a trailing "/". */
export function siteRoot(): string {
  return (value("site_url") ?? PLACEHOLDER_SITE).replace(/\/+$/, "");
}

/** The host name of the maker's site, as texts show it ("talvorn.invalid"). */
export function siteHost(): string {
  const root = siteRoot();
  try {
    return new URL(root).host;
  } catch {
    return root;
  }
}

/** The community chat invite that "Join Discord" opens. */
export function chatInvite(): string {
  return value("chat_invite") ?? PLACEHOLDER_CHAT;
}

/**
 * The game's folder in the default Steam library, as the examples of a game location show it;
 * the back end expands it for this machine.
 */
export function exampleGameFolder(): string {
  return value("example_game_folder") ?? "~/.local/share/Steam/steamapps/common/Halo Campaign Evolved";
}

/** The game's page in the Steam store (application 2806050). */
export const storePage = "https://store.steampowered.com/app/2806050/";
