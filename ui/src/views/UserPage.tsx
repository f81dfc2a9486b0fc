// The user page of the frame's open user; "← Back" calls closeUser.
import type { Slot } from "../frame/slot";

export const UserPage: Slot = null;
