// The crash list as a component holds it, and the crash actions the banner and the Settings list
// share. Each component that shows crashes keeps its own copy of the list and loads it again on
// every "crash-detected" from the back end and every "talvorn-crashes-changed" in the page, which
// each action dispatches, so an action in one place updates every list.
import { useEffect, useState } from "react";
import { errorText, invoke, listen, revealItemInDir, type Crash } from "../bridge";
import { announceCrashesChanged, onCrashesChanged } from "../crashEvents";
import { useRequestCounter } from "../requestCounter";

/**
 * The crashes `crash_list` answers, newest first; null until the first answer. A failing load
 * shows no crashes.
 */
export function useCrashList(): readonly Crash[] | null {
  return useCrashListLoad().crashes;
}

/**
 * The crash list and the error text of its newest load (null when it answered), so a list can
 * tell a failed load from having no crashes. A failed load leaves an empty list.
 */
export function useCrashListLoad(): { crashes: readonly Crash[] | null; error: string | null } {
  const [crashes, setCrashes] = useState<readonly Crash[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const requests = useRequestCounter();

  useEffect(() => {
    const load = () => {
      const mine = requests.next();
      invoke("crash_list").then(
        (list) => {
          if (!requests.isLatest(mine)) return;
          setCrashes(Array.isArray(list) ? list : []);
          setError(null);
        },
        (reason) => {
          if (!requests.isLatest(mine)) return;
          setCrashes([]);
          setError(errorText(reason));
        },
      );
    };
    load();
    const stopDetected = listen("crash-detected", load);
    const stopChanged = onCrashesChanged(load);
    return () => {
      requests.invalidate();
      stopDetected();
      stopChanged();
    };
  }, [requests]);

  return { crashes, error };
}

/**
 * The crash actions. Sending (a report or the dump) tells the lists to reload whether it worked
 * or not, since either way the back end may have changed the record; declining and dismissing
 * only when they worked. Each rejects with the command's error text.
 */
export const crashActions = {
  /** Sends the report; answers whether the hub now asks for the full dump. */
  send: (id: string): Promise<boolean> =>
    invoke("crash_send", { id })
      .then((answer) => answer.dump_requested === true)
      .finally(announceCrashesChanged),
  sendDump: (id: string): Promise<void> =>
    invoke("crash_send_dump", { id })
      .then(() => undefined)
      .finally(announceCrashesChanged),
  declineDump: (id: string): Promise<void> =>
    invoke("crash_decline_dump", { id }).then(announceCrashesChanged),
  dismiss: (id: string): Promise<void> =>
    invoke("crash_dismiss", { id }).then(announceCrashesChanged),
};

/** Shows a crash's folder in the file manager; a failure only reaches the console. */
export function revealCrashFolder(folder: string): void {
  revealItemInDir(folder).catch((error) => console.error("Could not show the crash files:", error));
}
