// The Updates view.
import type { Slot } from "../frame/slot";

export const UpdatesView: Slot = null;
