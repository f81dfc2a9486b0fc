// Where each view, banner and overlay of the page plugs into the frame. Each lives in its own
// file and is null until it is built; the frame shows what is there.
import type { Slot } from "./slot";
import type { ViewId } from "./state";
import { AccountControl } from "../header/AccountControl";
import { CrashBanner } from "../banners/CrashBanner";
import { SelfUpdateBanner } from "../banners/SelfUpdateBanner";
import { SignInBanner } from "../banners/SignInBanner";
import { LaunchGuardDialog } from "../overlays/LaunchGuardDialog";
import { MediaViewer } from "../overlays/MediaViewer";
import { PairingDialog } from "../overlays/PairingDialog";
import { WhatsNewDialog } from "../overlays/WhatsNewDialog";
import { BrowseView } from "../views/BrowseView";
import { ModPage } from "../views/ModPage";
import { MultiplayerView } from "../views/MultiplayerView";
import { MyModsView } from "../views/MyModsView";
import { SettingsView } from "../views/SettingsView";
import { ToolsView } from "../views/ToolsView";
import { UpdatesView } from "../views/UpdatesView";
import { UserPage } from "../views/UserPage";

export interface FrameSlots {
  views: Record<ViewId, Slot>;
  modPage: Slot;
  userPage: Slot;
  /** Above the header, in this order. */
  banners: { selfUpdate: Slot; signIn: Slot; crash: Slot };
  accountControl: Slot;
  /** Above everything, in this order. */
  overlays: { whatsNew: Slot; pairing: Slot; launchGuard: Slot; mediaViewer: Slot };
}

export const pageSlots: FrameSlots = {
  views: {
    mods: MyModsView,
    multiplayer: MultiplayerView,
    tools: ToolsView,
    browse: BrowseView,
    updates: UpdatesView,
    settings: SettingsView,
  },
  modPage: ModPage,
  userPage: UserPage,
  banners: { selfUpdate: SelfUpdateBanner, signIn: SignInBanner, crash: CrashBanner },
  accountControl: AccountControl,
  overlays: {
    whatsNew: WhatsNewDialog,
    pairing: PairingDialog,
    launchGuard: LaunchGuardDialog,
    mediaViewer: MediaViewer,
  },
};
