import { afterEach, describe, expect, it } from "vitest";
import type { HubState, InstalledHubMod } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { hubState, installedMod } from "../test/records";
import { installHubRelease } from "./hubInstall";

let fake: FakeShell;
afterEach(() => fake.uninstall());

const MIRROR = "shader-pack: No such file or directory (os error 2)";
const old = installedMod("warthog", { release_id: "rel-1", installed_at: 1767225600 });

// What hub_state answers before and after the failed install: a record, none (null), or a
// failing read ("unreadable").
type Read = InstalledHubMod | null | "unreadable";
const cases: { what: string; before: Read; after: Read; landed: boolean }[] = [
  { what: "a first install recorded", before: null, after: installedMod("warthog"), landed: true },
  { what: "an update recorded", before: old, after: { ...old, release_id: "rel-2" }, landed: true },
  { what: "the same release again, recorded anew", before: old, after: { ...old, installed_at: 1767229200 }, landed: true },
  { what: "nothing recorded", before: old, after: old, landed: false },
  { what: "nothing recorded of a first install", before: null, after: null, landed: false },
  { what: "a state unreadable before", before: "unreadable", after: installedMod("warthog"), landed: false },
  { what: "a state unreadable after", before: old, after: "unreadable", landed: false },
];

describe("a failed hub_install of an update runner", () => {
  it.each(cases)("$what", async ({ before, after, landed }) => {
    const reads = [before, after];
    fake = installFakeShell({
      hub_state: () => {
        const read = reads.shift();
        if (read === "unreadable") throw "hub_state.json is not valid JSON";
        return hubState(read ? [installedMod("other"), read] : [installedMod("other")]);
      },
      hub_install: () => Promise.reject(MIRROR),
    });
    await expect(installHubRelease("warthog", "rel-2", "update:content:warthog")).rejects.toBe(
      landed ? `installed, but the game folder could not be brought up to date: ${MIRROR}` : MIRROR,
    );
    expect(fake.called("hub_install")).toEqual([{ slug: "warthog", releaseId: "rel-2", task: "update:content:warthog" }]);
  });

  it("a success answers the new state and reads the state only before", async () => {
    const state: HubState = hubState([installedMod("warthog", { release_id: "rel-2" })]);
    fake = installFakeShell({ hub_state: () => hubState([old]), hub_install: () => state });
    await expect(installHubRelease("warthog", "rel-2", "t")).resolves.toEqual(state);
    expect(fake.called("hub_state")).toHaveLength(1);
  });
});
