// The Multiplayer view: official maps and lobby joins.
import type { Slot } from "../frame/slot";

export const MultiplayerView: Slot = null;
