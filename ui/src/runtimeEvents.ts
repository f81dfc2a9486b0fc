// The in-page event that tells the page the modding runtime may have changed (installed, updated
// or removed): the header reads its UE4SS version again and the update list collects again.
import { pageEvent } from "./pageEvents";

export const RUNTIME_CHANGED = "talvorn-runtime-changed";

const runtimeChanged = pageEvent(RUNTIME_CHANGED);

/** Dispatches "talvorn-runtime-changed" on the page's window. */
export const announceRuntimeChanged: () => void = runtimeChanged.announce;

/** Calls `handler` on each "talvorn-runtime-changed"; answers the function that stops it. */
export const onRuntimeChanged: (handler: () => void) => () => void = runtimeChanged.on;

/** Runs a change of the runtime and announces it once it settled, whatever its outcome. */
export async function changingRuntime<T>(change: () => Promise<T>): Promise<T> {
  try {
    return await change();
  } finally {
    announceRuntimeChanged();
  }
}
