// The hub library (`HubLibrary`), the page-wide store of installed hub mods owned by the app
// frame. The frame calls `refresh` and then `checkUpdates` after updates were applied. Until the
// hub library lands here, it holds nothing.
import type { HubState, ProfileEntry, UpdateItem } from "../bridge";

export interface HubLibrary {
  state: HubState | null;
  updates: readonly UpdateItem[];
  /** The last error text ("Cannot read the installed mods: ..." or a failed change), or null. */
  error: string | null;
  refresh(): Promise<void>;
  checkUpdates(): Promise<void>;
}

const nothing: HubLibrary = {
  state: null,
  updates: [],
  error: null,
  refresh: () => Promise.resolve(),
  checkUpdates: () => Promise.resolve(),
};

export function useHubLibrary(): HubLibrary {
  return nothing;
}

/** The entries of the active profile, in load order; none while the state is not known. */
export function activeEntries(state: HubState | null): readonly ProfileEntry[] {
  if (!state) return [];
  return state.profiles.find((p) => p.name === state.active)?.entries ?? [];
}
