// The hub pairing dialog.
import type { Slot } from "../frame/slot";

export const PairingDialog: Slot = null;
