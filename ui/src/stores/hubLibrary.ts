// The hub library (`HubLibrary`), the page-wide store of installed hub mods owned by the app
// frame. The frame calls `refresh` and then `checkUpdates` after updates were applied. Until the
// hub library lands here, it holds nothing.
import type { HubState, UpdateItem } from "../bridge";

export interface HubLibrary {
  state: HubState | null;
  updates: readonly UpdateItem[];
  refresh(): Promise<void>;
  checkUpdates(): Promise<void>;
}

const nothing: HubLibrary = {
  state: null,
  updates: [],
  refresh: () => Promise.resolve(),
  checkUpdates: () => Promise.resolve(),
};

export function useHubLibrary(): HubLibrary {
  return nothing;
}
