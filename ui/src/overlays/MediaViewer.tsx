// The mod page's media viewer, last of the overlays.
import type { Slot } from "../frame/slot";

export const MediaViewer: Slot = null;
