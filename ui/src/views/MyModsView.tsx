// My Mods, the view the launcher opens on.
import type { Slot } from "../frame/slot";

export const MyModsView: Slot = null;
