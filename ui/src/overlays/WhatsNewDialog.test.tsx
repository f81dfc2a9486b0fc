import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChangelogRelease } from "../bridge";
import { FrameContext } from "../frame/FrameContext";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { WHATS_NEW_SEEN } from "../storage";
import { changelogRelease } from "../test/records";
import { renderInFrame } from "../test/renderInFrame";
import { testFrame } from "../test/testFrame";
import { changelogAddress, sectionTone, WhatsNewDialog } from "./WhatsNewDialog";

const Dialog = WhatsNewDialog!;
let fake: FakeShell;
let dismiss: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  fake = installFakeShell();
  dismiss = vi.fn<() => void>();
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

function show(releases: ChangelogRelease[]) {
  render(
    <FrameContext.Provider value={testFrame({ whatsNew: { releases, announce: () => {}, dismiss } })}>
      <Dialog />
    </FrameContext.Provider>,
  );
}
const dialog = () => screen.getByRole("dialog");

describe("the what's-new dialog", () => {
  it("is titled after the first release with the count of several, and lists them in order", () => {
    show([changelogRelease("launcher", "0.17.0"), changelogRelease("launcher", "0.16.0")]);
    expect(dialog().getAttribute("aria-label")).toBe("What's new in TALVORN Launcher 0.17.0");
    expect(within(dialog()).getByRole("heading").textContent).toBe(
      "TALVORN Launcher 0.17.0 — 2 releases",
    );
    const entries = screen.getAllByTestId("whatsnew-release");
    expect(entries.map((e) => e.querySelector(".whatsnew-version")!.textContent)).toEqual([
      "v0.17.0",
      "v0.16.0",
    ]);
    expect(entries[0].textContent).toContain("What 0.17.0 brings");
    expect(entries[0].querySelector("li")!.textContent).toBe("A fix in 0.17.0");
    expect(document.activeElement).toBe(dialog());
  });

  it("one release has no count; nothing at all shows no dialog", () => {
    show([changelogRelease("launcher", "0.17.0")]);
    expect(within(dialog()).getByRole("heading").textContent).toBe("TALVORN Launcher 0.17.0");
    cleanup();
    show([]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes on Escape, Close, Got it and a press on the backdrop, not on the card", () => {
    show([changelogRelease("launcher", "0.17.0")]);
    fireEvent.pointerDown(dialog());
    expect(dismiss).not.toHaveBeenCalled();
    fireEvent.pointerDown(dialog().parentElement!);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Got it" }));
    expect(dismiss).toHaveBeenCalledTimes(4);
  });

  it.each([
    ["Added", "green"],
    ["changed", "blue"],
    ["FIXED", "gold"],
    ["Security", "red"],
    ["  Known Issues ", "amber"],
    ["Known  Issues", "neutral"],
    ["Other", "neutral"],
  ])("a section headed %j gets the %s badge", (heading, tone) => {
    expect(sectionTone(heading)).toBe(tone);
  });

  it("renders the badge of each section with its tone", () => {
    show([
      changelogRelease("launcher", "0.17.0", {
        sections: [{ heading: " Known Issues ", items: ["Shadows flicker"] }],
      }),
    ]);
    const badge = dialog().querySelector(".tv-badge")!;
    expect(badge.className).toContain("tv-badge-amber");
  });

  it("the full changelog link opens the first release's page on the maker's site", () => {
    show([changelogRelease("launcher", "0.17.0", { path: "/changelog/launcher#v0.17.0" })]);
    fireEvent.click(screen.getByRole("link", { name: "Full changelog on talvorn.invalid →" }));
    expect(fake.plugins).toEqual([
      { name: "opener|open_url", args: { url: "https://talvorn.invalid/changelog/launcher#v0.17.0" } },
    ]);
  });

  it.each([
    "//evil.example/changelog",
    "https://evil.example/changelog",
    "http://talvorn.invalid/changelog",
    "javascript:alert(1)",
  ])("a path %j off the site's origin is not opened", (path) => {
    expect(changelogAddress(path, "https://talvorn.invalid")).toBeNull();
    show([changelogRelease("launcher", "0.17.0", { path })]);
    expect(screen.queryByRole("link")).toBeNull();
    expect(fake.plugins).toEqual([]);
  });

  it.each([
    ["/changelog/x", "https://talvorn.invalid/changelog/x"],
    ["changelog/x", "https://talvorn.invalid/changelog/x"],
    ["", "https://talvorn.invalid/"],
    ["/a/../../b", "https://talvorn.invalid/b"],
  ])("the path %j resolves on the site to %s", (path, address) => {
    expect(changelogAddress(path, "https://talvorn.invalid")).toBe(address);
  });
});

it("in the frame, a launcher update shows its news once", async () => {
  window.localStorage.setItem(WHATS_NEW_SEEN, '{"launcher":"0.16.0"}');
  fake.handle("fetch_changelog", () => ({ releases: [changelogRelease("launcher", "0.17.0")] }));
  renderInFrame(() => null);
  await act(async () => {});
  fireEvent.click(screen.getByRole("button", { name: "Got it" }));
  expect(screen.queryByRole("dialog", { name: /^What's new/ })).toBeNull();
  expect(window.localStorage.getItem(WHATS_NEW_SEEN)).toBe('{"launcher":"0.17.0"}');
  window.localStorage.clear();
});
