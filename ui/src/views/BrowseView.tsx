// The Browse Hub view, with its tabs (the frame keeps the tab).
import type { Slot } from "../frame/slot";

export const BrowseView: Slot = null;
