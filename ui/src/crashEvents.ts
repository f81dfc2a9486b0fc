// The in-page event that tells every crash list to load again after a crash action.
import { pageEvent } from "./pageEvents";

export const CRASHES_CHANGED = "talvorn-crashes-changed";

const crashesChanged = pageEvent(CRASHES_CHANGED);

/** Dispatches "talvorn-crashes-changed" on the page's window. */
export const announceCrashesChanged: () => void = crashesChanged.announce;

/** Calls `handler` on each "talvorn-crashes-changed"; answers the function that stops it. */
export const onCrashesChanged: (handler: () => void) => () => void = crashesChanged.on;
