// Running `hub_install` from the page. Every install of a hub mod goes through `runHubInstall`,
// which keeps a page-wide record of the installs that run and of those that wait for another
// install: the back end holds one hub change at a time across its processes (a headless map
// install, another install of this window), and an install that finds it taken sends an
// "install-progress" event of stage "waiting" before it waits. The views show that text on the
// install's own button or progress line until it goes on.
//
// Also: installing a hub mod's release for the update runners (the Updates view and the launch
// guard), telling a failed install apart from an install that was recorded but whose mirror into
// the game folder failed. `hub_install` answers the mirror's error text in the second case as in
// the first; the install's own record tells them apart: it changes only when the install landed.
import { useSyncExternalStore } from "react";
import {
  errorText,
  invoke,
  listen,
  type CommandArgs,
  type HubState,
  type InstalledHubMod,
} from "../bridge";

export const NOT_MIRRORED = "installed, but the game folder could not be brought up to date: ";

/** The "install-progress" stage of a hub install that waits for another one's change. */
export const HUB_WAITING_STAGE = "waiting";

/** The waiting text of each running install that waits, by the name its runner gave it. */
let waits: ReadonlyMap<string, string> = new Map();
const subscribers = new Set<() => void>();

function setWait(run: string, text: string | null) {
  if ((waits.get(run) ?? null) === text) return;
  const copy = new Map(waits);
  if (text === null) copy.delete(run);
  else copy.set(run, text);
  waits = copy;
  for (const notify of Array.from(subscribers)) notify();
}

/**
 * `hub_install` with these arguments, known to the page as the run `run` (a name its runner
 * keeps unique while it runs) until it answers. The waiting event names no install, so every
 * install that runs when it comes takes it; one with a task id lets go of it at the next
 * "transfer" event of that task, which only an install that goes on sends, and every one at its
 * answer.
 */
export async function runHubInstall(run: string, args: CommandArgs<"hub_install">): Promise<HubState> {
  const task = args.task ?? null;
  const stopProgress = listen("install-progress", (event) => {
    if (event?.stage === HUB_WAITING_STAGE && typeof event.message === "string") {
      setWait(run, event.message);
    }
  });
  const stopTransfer = listen("transfer", (record) => {
    if (task !== null && record?.task === task) setWait(run, null);
  });
  try {
    return await invoke("hub_install", args);
  } finally {
    stopProgress();
    stopTransfer();
    setWait(run, null);
  }
}

function subscribe(notify: () => void) {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

/** The waiting text of every run that waits, by its name; redraws on each change. */
export function useHubInstallWaits(): ReadonlyMap<string, string> {
  return useSyncExternalStore(subscribe, () => waits);
}

/** The waiting text of the run of that name while it waits; null otherwise (and for null). */
export function useHubInstallWait(run: string | null): string | null {
  const all = useHubInstallWaits();
  return run === null ? null : (all.get(run) ?? null);
}

/** The installed record of a slug (null: not installed), or undefined when unreadable. */
async function recordOf(slug: string): Promise<InstalledHubMod | null | undefined> {
  try {
    const state = await invoke("hub_state");
    return state.installed.find((m) => m.slug === slug) ?? null;
  } catch {
    return undefined;
  }
}

/**
 * `hub_install` of that release under the task id, which also names the run. A failure rejects
 * with the command's text, or with "installed, but the game folder could not be brought up to
 * date: {text}" when the mod's record changed all the same.
 */
export async function installHubRelease(
  slug: string,
  releaseId: string | null,
  task: string,
): Promise<HubState> {
  const before = await recordOf(slug);
  try {
    return await runHubInstall(task, { slug, releaseId, task });
  } catch (reason) {
    const text = errorText(reason);
    if (before === undefined) throw text;
    const after = await recordOf(slug);
    if (after && JSON.stringify(after) !== JSON.stringify(before)) throw NOT_MIRRORED + text;
    throw text;
  }
}

/** Whether a failure text is that of an install that landed but was not mirrored. */
export const installedButNotMirrored = (text: string) => text.startsWith(NOT_MIRRORED);
