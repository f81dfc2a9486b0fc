// A hand-made app frame for unit tests of a piece that reads `useFrame()` without the real
// frame around it: navigation as spies, empty stores, and whatever the test overrides.
import { vi } from "vitest";
import type { Frame } from "../frame/FrameContext";
import { initialFrameState } from "../frame/state";
import type { HubLibrary } from "../stores/hubLibrary";
import type { LauncherUpdater } from "../stores/launcherUpdater";
import type { UpdateRow } from "../stores/updateList";

export function updateRow(i: number): UpdateRow {
  return {
    key: `tool:${i}`,
    kind: "tool",
    name: `Tool ${i}`,
    from: "1.0",
    to: "1.1",
    detail: null,
    prerelease: false,
    repair: false,
    restarts: false,
    apply: async () => {},
  };
}

export function testFrame({
  updates = 0,
  hubLibrary = {},
  updater = {},
  ...rest
}: Partial<Omit<Frame, "hubLibrary" | "updater">> & {
  /** The number of rows in the update list. */
  updates?: number;
  hubLibrary?: Partial<HubLibrary>;
  updater?: Partial<LauncherUpdater>;
} = {}): Frame {
  return {
    state: initialFrameState,
    chooseView: vi.fn(),
    openMod: vi.fn(),
    closeMod: vi.fn(),
    openUser: vi.fn(),
    closeUser: vi.fn(),
    setBrowseTab: vi.fn(),
    clearPendingLobby: vi.fn(),
    hubLibrary: {
      state: null,
      updates: [],
      verified: new Map(),
      conflicts: [],
      busy: null,
      waiting: null,
      error: null,
      refresh: async () => {},
      checkUpdates: async () => {},
      run: async () => true,
      clearError: () => {},
      ...hubLibrary,
    },
    updateList: {
      rows: Array.from({ length: updates }, (_, i) => updateRow(i)),
      loading: false,
      warnings: [],
      statuses: {},
      runKeys: [],
      applying: false,
      refresh: async () => {},
      checkAgain: async () => {},
      apply: async () => {},
    },
    whatsNew: { releases: [], announce: () => {}, dismiss: () => {} },
    updater: {
      status: "idle",
      version: null,
      downloadedBytes: 0,
      totalBytes: 0,
      checkError: null,
      installError: null,
      handleInstall: async () => {},
      dismiss: () => {},
      recheck: async () => {},
      ...updater,
    },
    ...rest,
  };
}
