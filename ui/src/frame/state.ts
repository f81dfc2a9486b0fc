// The app frame's state: which view, mod page or user page the main area shows, the Browse Hub
// tab, a lobby waiting to be joined and the update-mode request counter. The page has no router;
// everything it shows follows from these values, and nothing of them is stored.
import type { LinkAction } from "../bridge";

export type ViewId = "mods" | "multiplayer" | "tools" | "browse" | "updates" | "settings";
export type BrowseTab = "content" | "maps" | "code";

/** The sidebar's views, in their order. */
export const VIEWS: readonly { id: ViewId; label: string }[] = [
  { id: "mods", label: "My Mods" },
  { id: "multiplayer", label: "Multiplayer" },
  { id: "tools", label: "Tools" },
  { id: "browse", label: "Browse Hub" },
  { id: "updates", label: "Updates" },
  { id: "settings", label: "Settings" },
];

export interface FrameState {
  view: ViewId;
  /** Hub slug of the open mod page; it replaces the view. */
  openMod: string | null;
  /** Hub user id of the open user page; it replaces the mod page and the view. */
  openUser: string | null;
  /** Kept while other views are shown. */
  browseTab: BrowseTab;
  /** A lobby to join, shown by the Multiplayer view. */
  pendingLobby: string | null;
  /** Raised by each "update" link; update mode starts on each change away from 0. */
  updateRequest: number;
  /**
   * The number of the "map" link whose hub lookup may still open its mod page; any navigation
   * in between cancels it, so a late answer never pulls the player back.
   */
  mapLookup: number | null;
}

export const initialFrameState: FrameState = {
  view: "mods",
  openMod: null,
  openUser: null,
  browseTab: "content",
  pendingLobby: null,
  updateRequest: 0,
  mapLookup: null,
};

export type FrameAction =
  | { type: "chooseView"; view: ViewId }
  | { type: "openMod"; slug: string }
  | { type: "closeMod" }
  | { type: "openUser"; id: string }
  | { type: "closeUser" }
  | { type: "setBrowseTab"; tab: BrowseTab }
  | { type: "clearPendingLobby" }
  | { type: "link"; action: LinkAction; seq: number }
  | { type: "mapFound"; seq: number; slug: string };

export function frameReducer(state: FrameState, action: FrameAction): FrameState {
  switch (action.type) {
    case "chooseView":
      return { ...state, view: action.view, openMod: null, openUser: null, mapLookup: null };
    case "openMod":
      return { ...state, openMod: action.slug, openUser: null, mapLookup: null };
    case "closeMod":
      return { ...state, openMod: null, mapLookup: null };
    case "openUser":
      return { ...state, openUser: action.id, mapLookup: null };
    case "closeUser":
      return { ...state, openUser: null, mapLookup: null };
    case "setBrowseTab":
      return { ...state, browseTab: action.tab };
    case "clearPendingLobby":
      return { ...state, pendingLobby: null };
    case "link":
      return applyLink({ ...state, openUser: null, mapLookup: null }, action.action, action.seq);
    case "mapFound":
      if (state.mapLookup !== action.seq) return state;
      return { ...state, openMod: action.slug, openUser: null, mapLookup: null };
  }
}

// What a deep link does once the open user page is closed.
function applyLink(state: FrameState, link: LinkAction, seq: number): FrameState {
  switch (link.kind) {
    case "mod":
      return { ...state, view: "browse", openMod: link.slug };
    case "map":
      return { ...state, view: "browse", browseTab: "maps", openMod: null, mapLookup: seq };
    case "join":
      return { ...state, view: "multiplayer", openMod: null, pendingLobby: link.lobby };
    case "update":
      return { ...state, view: "updates", openMod: null, updateRequest: state.updateRequest + 1 };
  }
}
