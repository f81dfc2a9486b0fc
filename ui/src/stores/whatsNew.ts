// The what's-new queue, owned by the app frame: it runs the start check and is told about the
// updates the player applied (`announce`). Until the what's-new dialog lands here, it does
// nothing.
import type { UpdateRow } from "./updateList";

export interface WhatsNewQueue {
  announce(rows: readonly UpdateRow[]): void;
}

const silent: WhatsNewQueue = { announce: () => {} };

export function useWhatsNewQueue(): WhatsNewQueue {
  return silent;
}
