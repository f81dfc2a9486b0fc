// The Tools view: companion tools.
import type { Slot } from "../frame/slot";

export const ToolsView: Slot = null;
