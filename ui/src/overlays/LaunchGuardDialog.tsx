// The launch guard's dialog.
import type { Slot } from "../frame/slot";

export const LaunchGuardDialog: Slot = null;
