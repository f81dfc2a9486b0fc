// What every view reads of the app frame: its state, the navigation rules and the page-wide
// stores it owns.
import { createContext, useContext } from "react";
import type { HubLibrary } from "../stores/hubLibrary";
import type { LauncherUpdater } from "../stores/launcherUpdater";
import type { UpdateList } from "../stores/updateList";
import type { WhatsNewQueue } from "../stores/whatsNew";
import type { BrowseTab, FrameState, ViewId } from "./state";

export interface Navigation {
  /** Shows a view (sidebar, or a view's own link): closes the user page and the mod page. */
  chooseView(view: ViewId): void;
  /** Opens a mod page from any list: closes the user page. */
  openMod(slug: string): void;
  /** "← Back" on the mod page: shows the view that was active. */
  closeMod(): void;
  /** Opens a user page (any `UserLink`). */
  openUser(id: string): void;
  /** "← Back" on the user page: shows what was under it. */
  closeUser(): void;
  setBrowseTab(tab: BrowseTab): void;
  /** The Multiplayer view is done with the pending lobby. */
  clearPendingLobby(): void;
}

export interface Frame extends Navigation {
  state: FrameState;
  hubLibrary: HubLibrary;
  updateList: UpdateList;
  whatsNew: WhatsNewQueue;
  updater: LauncherUpdater;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("useFrame must be used inside the app frame");
  return frame;
}
