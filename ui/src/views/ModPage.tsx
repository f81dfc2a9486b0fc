// The mod page of the frame's open mod; "← Back" calls closeMod.
import type { Slot } from "../frame/slot";

export const ModPage: Slot = null;
