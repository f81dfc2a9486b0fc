// The page's configuration: the maker's site root (a secure web origin, used for links and for
// the hub's image addresses), the community chat invite and the game's store page. The first two
// belong to the deployment and are build settings (TALVORN_SITE_URL, TALVORN_CHAT_INVITE when the
// page is built); their defaults are placeholders that name no real host.

/** The maker's site, without a trailing "/". */
export const siteRoot: string = __TALVORN_SITE_URL__.replace(/\/+$/, "");

/** The host name of the maker's site, as texts show it ("talvorn.invalid"). */
export const siteHost: string = (() => {
  try {
    return new URL(siteRoot).host;
  } catch {
    return siteRoot;
  }
})();

/** The community chat invite that "Join Discord" opens. */
export const chatInvite: string = __TALVORN_CHAT_INVITE__;

/** The game's page in the Steam store (application 2806050). */
export const storePage = "https://store.steampowered.com/app/2806050/";
