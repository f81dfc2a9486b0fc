// The in-page event that tells every crash list to load again after a crash action.

export const CRASHES_CHANGED = "talvorn-crashes-changed";

/** Dispatches "talvorn-crashes-changed" on the page's window. */
export function announceCrashesChanged(): void {
  window.dispatchEvent(new Event(CRASHES_CHANGED));
}

/** Calls `handler` on each "talvorn-crashes-changed"; answers the function that stops it. */
export function onCrashesChanged(handler: () => void): () => void {
  window.addEventListener(CRASHES_CHANGED, handler);
  return () => window.removeEventListener(CRASHES_CHANGED, handler);
}
