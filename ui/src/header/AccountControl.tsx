// The hub account control at the right end of the header.
import type { Slot } from "../frame/slot";

export const AccountControl: Slot = null;
