import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConflictReport, HubState, UpdateItem, VerifyResult } from "../../bridge";
import { FrameContext } from "../../frame/FrameContext";
import { useHubLibrary } from "../../stores/hubLibrary";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { deferred, hubState, installedMod, updateItem } from "../../test/records";
import { testFrame } from "../../test/testFrame";
import { ContentModsSection } from "./ContentModsSection";

const Section = ContentModsSection!;
let fake: FakeShell;
let state: HubState | string;
let updates: UpdateItem[];
let verify: VerifyResult[] | string;
let conflicts: ConflictReport | string;
const chooseView = vi.fn();
const openMod = vi.fn();

const answer = <T,>(value: T | string) => (typeof value === "string" ? Promise.reject(value) : value);

beforeEach(() => {
  state = hubState([]);
  updates = [];
  verify = [];
  conflicts = { pairs: [] };
  const changed = () => (typeof state === "string" ? Promise.reject(state) : state);
  fake = installFakeShell({
    hub_state: () => answer(state),
    hub_check_updates: () => answer(updates),
    hub_verify_installed: () => answer(verify),
    hub_check_conflicts: () => answer(conflicts),
    hub_set_order: changed,
    hub_set_enabled: changed,
    hub_uninstall: changed,
    hub_install: changed,
    hub_profile_switch: changed,
    hub_profile_create: changed,
    hub_profile_delete: changed,
  });
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

// The real library store under a hand-made frame.
function Harness() {
  const hubLibrary = useHubLibrary();
  return (
    <FrameContext.Provider value={testFrame({ hubLibrary, chooseView, openMod })}>
      <Section />
    </FrameContext.Provider>
  );
}
async function show() {
  render(<Harness />);
  await act(async () => {});
}

const rows = () => screen.queryAllByTestId("content-mod");
const row = (slug: string) => rows().find((r) => r.dataset.slug === slug)!;
const badges = (slug: string) =>
  Array.from(row(slug).querySelectorAll(".tv-badge")).map((b) => [b.textContent, b.getAttribute("title")]);
const changes = () =>
  fake.calls.filter((c) => c.name.startsWith("hub_") && !["hub_state", "hub_check_updates", "hub_verify_installed", "hub_check_conflicts"].includes(c.name));

describe("the library", () => {
  it("loads the state, then marks and updates; a failed state read keeps the last state and says so", async () => {
    state = hubState([installedMod("a")]);
    await show();
    expect(fake.calls.map((c) => c.name)).toEqual([
      "hub_state",
      "hub_verify_installed",
      "hub_check_conflicts",
      "hub_check_updates",
    ]);
    expect(rows()).toHaveLength(1);
    const kept = state;
    fake.handle("hub_set_enabled", () => kept);
    state = "hub_state.json is not valid JSON";
    fireEvent.click(screen.getByRole("button", { name: "Disable" }));
    await act(async () => {});
    expect(rows()).toHaveLength(1);
    expect(screen.getByText("Cannot read the installed mods: hub_state.json is not valid JSON")).toBeTruthy();
  });

  it("stores a change's state at once and runs one change at a time", async () => {
    state = hubState([installedMod("a"), installedMod("b")]);
    await show();
    const held = deferred<HubState>();
    fake.handle("hub_set_enabled", () => held.promise);
    fireEvent.click(within(row("a")).getByRole("button", { name: "Disable" }));
    await act(async () => {});
    // Every change control is disabled while one runs; the profile "+" only opens its field.
    for (const button of within(row("b")).getAllByRole("button").slice(1)) expect(button).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Re-check" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("combobox", { name: "Profile" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "New profile (copies the current one)" })).toHaveProperty("disabled", false);
    fireEvent.click(within(row("b")).getByRole("button", { name: "Remove" }));
    const refreshes = fake.called("hub_state").length;
    // The back end answers the new state; the slow re-read of the state afterwards must not be needed.
    fake.handle("hub_state", () => new Promise(() => {}));
    await act(async () => held.resolve(hubState([installedMod("a"), installedMod("b")], [["a", false], "b"])));
    expect(row("a").className).toContain("mod-card-off");
    expect(fake.called("hub_state").length).toBe(refreshes + 1);
    expect(changes().map((c) => c.name)).toEqual(["hub_set_enabled"]);
  });

  it("a failed change shows its text, frees the controls and shows what the back end kept", async () => {
    state = hubState([installedMod("a"), installedMod("b")]);
    await show();
    // The removal is saved, but mirroring the profile into the game fails.
    fake.handle("hub_uninstall", () => {
      state = hubState([installedMod("a")]);
      return Promise.reject("The launcher's cache lost files for a; reinstall to restore them");
    });
    fireEvent.click(within(row("b")).getByRole("button", { name: "Remove" }));
    await act(async () => {});
    const note = screen.getByText("The launcher's cache lost files for a; reinstall to restore them");
    expect(note.closest(".tv-error-note")).toBeTruthy();
    expect(rows().map((r) => r.dataset.slug)).toEqual(["a"]);
    expect(within(row("a")).getByRole("button", { name: "Remove" })).toHaveProperty("disabled", false);
  });
});

describe("rows", () => {
  it("arrows send the 0-based target and are disabled at the ends", async () => {
    state = hubState([installedMod("a"), installedMod("b"), installedMod("c")]);
    await show();
    expect(screen.getByRole("button", { name: "Move a up" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Move c down" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Move b up" }));
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Move b down" }));
    await act(async () => {});
    expect(changes()).toEqual([
      { name: "hub_set_order", args: { slug: "b", index: 0 } },
      { name: "hub_set_order", args: { slug: "b", index: 2 } },
    ]);
    expect(rows().map((r) => r.querySelector(".mod-position")!.textContent)).toEqual(["1", "2", "3"]);
  });

  it("shows every badge with its tooltip, and the slug and v? for an entry that is not installed", async () => {
    state = hubState(
      [
        installedMod("a", {
          name: "Alpha",
          version: "2.0",
          signature_verified: true,
          signer_fingerprint: "0123456789abcdef0123",
          signature_notice: "Key rotated on 2026-01-01",
          installed_at: Math.floor(Date.now() / 1000) - 7200,
        }),
        installedMod("b"),
      ],
      ["a", "ghost", ["b", false]],
    );
    updates = [updateItem("a", { latest_version: "2.1", changelog: "Better grass" })];
    verify = [{ slug: "a", name: "Alpha", release_id: "rel-a", ok: false, tampered: ["x.pak"], missing: ["y.utoc"], signature_verified: true }];
    conflicts = { pairs: [{ a: "rel-a", b: "rel-b", shared_chunks: 1 }, { b: "rel-a", a: "rel-gone", shared_chunks: 3 }] };
    await show();
    expect(badges("a")).toEqual([
      ["v2.0", null],
      ["v2.1 available", "Better grass"],
      ["signed", "Release signature verified against the pinned key"],
      ["author", "Author-signed: the archive contents verified against key 0123456789abcdef… at install."],
      ["key notice", "Key rotated on 2026-01-01"],
      ["integrity", "Changed or missing since install: x.pak, y.utoc"],
      ["b", "1 shared chunk with b; the lower entry wins them"],
      ["another mod", "3 shared chunks with another mod; the lower entry wins them"],
    ]);
    expect(within(row("a")).getByText("installed 2 hours ago")).toBeTruthy();
    expect(within(row("ghost")).getByRole("button", { name: "ghost" })).toBeTruthy();
    expect(badges("ghost")).toEqual([["v?", null]]);
    // A switched-off entry shows no conflict marks, though the pair names it.
    expect(badges("b")).toEqual([["v1.0.0", null]]);
    expect(row("b").className).toContain("mod-card-off");
    fireEvent.click(within(row("a")).getByRole("button", { name: "Alpha" }));
    expect(openMod).toHaveBeenCalledWith("a");
  });

  it("Update, Repair and Updating… install the latest release without a task", async () => {
    state = hubState([installedMod("a"), installedMod("b")]);
    updates = [updateItem("a"), updateItem("b", { repair: "Map files missing from the cache" })];
    await show();
    expect(within(row("b")).getByRole("button", { name: "Repair" })).toBeTruthy();
    const held = deferred<HubState>();
    fake.handle("hub_install", () => held.promise);
    fireEvent.click(within(row("a")).getByRole("button", { name: "Update" }));
    await act(async () => {});
    expect(within(row("a")).getByRole("button", { name: "Updating…" })).toBeTruthy();
    expect(changes()).toEqual([{ name: "hub_install", args: { slug: "a", releaseId: "rel-a-2" } }]);
    await act(async () => held.resolve(state as HubState));
  });

  it("an update that waits for another install says so on its button until it goes on", async () => {
    state = hubState([installedMod("a"), installedMod("b")]);
    updates = [updateItem("a"), updateItem("b")];
    await show();
    const held = deferred<HubState>();
    fake.handle("hub_install", () => held.promise);
    fireEvent.click(within(row("a")).getByRole("button", { name: "Update" }));
    await act(async () => {});
    // The map installer's progress is not this install's wait.
    await act(async () =>
      fake.emit("install-progress", { stage: "multiplayer", message: "Installing Map 1", percent: 50 }),
    );
    expect(within(row("a")).getByRole("button", { name: "Updating…" })).toBeTruthy();
    await act(async () =>
      fake.emit("install-progress", { stage: "waiting", message: "Waiting for another install to finish", percent: 0 }),
    );
    expect(within(row("a")).getByRole("button", { name: "Waiting for another install to finish" })).toBeTruthy();
    // Only the install that runs shows it.
    expect(within(row("b")).getByRole("button", { name: "Update" })).toBeTruthy();
    await act(async () => held.resolve(hubState([installedMod("a", { version: "2.0.0" }), installedMod("b")])));
    expect(screen.queryByText("Waiting for another install to finish")).toBeNull();
    expect(within(row("b")).getByRole("button", { name: "Update" })).toBeTruthy();
  });

  it("the update link counts content mods; the empty profile says where to find some", async () => {
    state = hubState([installedMod("a"), installedMod("b")]);
    updates = [updateItem("a")];
    await show();
    fireEvent.click(screen.getByText("1 content mod has a newer version — open the update manager to pick what to update →"));
    expect(chooseView).toHaveBeenCalledWith("updates");
    cleanup();
    updates = [updateItem("a"), updateItem("b")];
    await show();
    expect(screen.getByText("2 content mods have a newer version — open the update manager to pick what to update →")).toBeTruthy();
    cleanup();
    state = hubState([installedMod("a")], []);
    updates = [];
    await show();
    expect(screen.getByText("No content mods in this profile yet — find some on the Browse Hub tab.")).toBeTruthy();
    expect(screen.queryByText(/newer version/)).toBeNull();
  });
});

describe("profiles", () => {
  it("switches, creates with the trimmed name and copyActive, and deletes without asking", async () => {
    state = hubState([], [], [{ name: "Speedrun", entries: [] }]);
    await show();
    fireEvent.change(screen.getByRole("combobox", { name: "Profile" }), { target: { value: "Speedrun" } });
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "New profile (copies the current one)" }));
    const field = screen.getByPlaceholderText("Profile name");
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.submit(field);
    fireEvent.change(field, { target: { value: "  Co-op night " } });
    fireEvent.submit(field);
    await act(async () => {});
    expect(screen.queryByPlaceholderText("Profile name")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Delete this profile" }));
    await act(async () => {});
    expect(changes()).toEqual([
      { name: "hub_profile_switch", args: { name: "Speedrun" } },
      { name: "hub_profile_create", args: { name: "Co-op night", copyActive: true } },
      { name: "hub_profile_delete", args: { name: "Default" } },
    ]);
  });

  it("a name submitted while another change runs is kept with the reason, and goes through once it ends", async () => {
    state = hubState([installedMod("a")]);
    await show();
    const held = deferred<HubState>();
    fake.handle("hub_set_enabled", () => held.promise);
    fireEvent.click(within(row("a")).getByRole("button", { name: "Disable" }));
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "New profile (copies the current one)" }));
    const field = screen.getByPlaceholderText("Profile name") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Co-op night" } });
    fireEvent.submit(field);
    await act(async () => {});
    expect(field.value).toBe("Co-op night");
    expect(screen.getByRole("alert").textContent).toBe(
      "Another change is still running: press Enter again once it has finished.",
    );
    expect(changes().map((c) => c.name)).toEqual(["hub_set_enabled"]);
    await act(async () => held.resolve(state as HubState));
    fireEvent.submit(field);
    await act(async () => {});
    expect(screen.queryByRole("alert")).toBeNull();
    expect(changes().at(-1)).toEqual({ name: "hub_profile_create", args: { name: "Co-op night", copyActive: true } });
  });

  it("leaving the name field cancels; one profile has no delete button", async () => {
    await show();
    expect(screen.queryByRole("button", { name: "Delete this profile" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "New profile (copies the current one)" }));
    fireEvent.change(screen.getByPlaceholderText("Profile name"), { target: { value: "Mine" } });
    fireEvent.blur(screen.getByPlaceholderText("Profile name"));
    expect(screen.queryByPlaceholderText("Profile name")).toBeNull();
    expect(changes()).toEqual([]);
  });
});
