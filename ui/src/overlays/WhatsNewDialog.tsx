// The what's-new dialog, first of the overlays.
import type { Slot } from "../frame/slot";

export const WhatsNewDialog: Slot = null;
