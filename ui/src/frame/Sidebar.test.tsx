import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LaunchGuardProvider } from "../launch/LaunchGuard";
import type { LauncherUpdater, UpdaterStatus } from "../stores/launcherUpdater";
import type { UpdateRow } from "../stores/updateList";
import { FrameContext, type Frame } from "./FrameContext";
import { Sidebar } from "./Sidebar";
import { pageSlots } from "./slots";
import { initialFrameState } from "./state";

afterEach(cleanup);

const Blank = () => null;
const views = { ...pageSlots.views, updates: Blank };

function frame(rows: number, updater: Partial<LauncherUpdater> = {}): Frame {
  const row = (i: number): UpdateRow => ({
    key: `tool:${i}`,
    kind: "tool",
    name: `Tool ${i}`,
    from: "1.0",
    to: "1.1",
  });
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
      refresh: async () => {},
      checkUpdates: async () => {},
    },
    updateList: { rows: Array.from({ length: rows }, (_, i) => row(i)), refresh: async () => {} },
    whatsNew: { announce: () => {} },
    updater: {
      status: "idle",
      version: null,
      downloadedBytes: 0,
      totalBytes: 0,
      checkError: null,
      handleInstall: async () => {},
      dismiss: () => {},
      recheck: async () => {},
      ...updater,
    },
  };
}

function show(value: Frame) {
  render(
    <FrameContext.Provider value={value}>
      <LaunchGuardProvider onApplied={() => {}}>
        <Sidebar views={views} />
      </LaunchGuardProvider>
    </FrameContext.Provider>,
  );
}

describe("the Updates badge", () => {
  it.each([
    [0, null],
    [1, "1 update available"],
    [3, "3 updates available"],
  ])("with %i rows: tooltip %s", (rows, tooltip) => {
    show(frame(rows));
    const badge = screen.getByRole("button", { name: /Updates/ }).querySelector(".tv-badge");
    if (tooltip === null) {
      expect(badge).toBeNull();
    } else {
      expect(badge?.getAttribute("title")).toBe(tooltip);
      expect(badge?.textContent).toBe(String(rows));
    }
  });
});

describe("the launcher pill", () => {
  it.each<[UpdaterStatus, string | null, boolean]>([
    ["available", "0.18.0", true],
    ["dismissed", "0.18.0", true],
    ["error", "0.18.0", true],
    ["downloading", "0.18.0", false],
    ["done", "0.18.0", false],
    ["idle", null, false],
  ])("status %s, version %s: shown %s", (status, version, shown) => {
    const value = frame(0, { status, version });
    show(value);
    const pill = screen.queryByRole("button", { name: "Launcher v0.18.0 available" });
    expect(pill !== null).toBe(shown);
    if (pill) {
      fireEvent.click(pill);
      expect(value.chooseView).toHaveBeenCalledWith("updates");
    }
  });
});
