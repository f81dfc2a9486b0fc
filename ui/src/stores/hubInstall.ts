// Installing a hub mod's release for the update runners (the Updates view and the launch guard),
// telling a failed install apart from an install that was recorded but whose mirror into the game
// folder failed. `hub_install` answers the mirror's error text in the second case as in the
// first; the install's own record tells them apart: it changes only when the install landed.
import { errorText, invoke, type HubState, type InstalledHubMod } from "../bridge";

export const NOT_MIRRORED = "installed, but the game folder could not be brought up to date: ";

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
 * `hub_install` of that release under the task id. A failure rejects with the command's text, or
 * with "installed, but the game folder could not be brought up to date: {text}" when the mod's
 * record changed all the same.
 */
export async function installHubRelease(
  slug: string,
  releaseId: string | null,
  task: string,
): Promise<HubState> {
  const before = await recordOf(slug);
  try {
    return await invoke("hub_install", { slug, releaseId, task });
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
