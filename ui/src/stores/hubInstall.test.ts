import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { HubState, InstalledHubMod } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { deferred, hubState, installedMod } from "../test/records";
import { installHubRelease, runHubInstall, useHubInstallWaits } from "./hubInstall";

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

describe("a hub install that waits for another install", () => {
  const WAITING = { stage: "waiting", message: "Waiting for another install to finish", percent: 0 };
  const bytes = (task: string) => ({ task, received: 10, total: 100, written: 0 });

  // Each case: the runs started (a name and a task id or none), the events sent while they run,
  // and which runs show the wait afterwards.
  const cases: {
    what: string;
    runs: { run: string; task?: string }[];
    events: [string, unknown][];
    waiting: string[];
  }[] = [
    { what: "its wait shows on it", runs: [{ run: "a", task: "t-a" }], events: [["install-progress", WAITING]], waiting: ["a"] },
    {
      what: "other installs' progress is not a wait",
      runs: [{ run: "a", task: "t-a" }],
      events: [
        ["install-progress", { stage: "multiplayer", message: "Installing Map 1", percent: 50 }],
        ["install-progress", { stage: "downloading", message: "Downloading runtime...", percent: 5 }],
      ],
      waiting: [],
    },
    {
      what: "the bytes of its task after the wait: it goes on",
      runs: [{ run: "a", task: "t-a" }],
      events: [["install-progress", WAITING], ["transfer", bytes("t-a")]],
      waiting: [],
    },
    {
      what: "another task's bytes leave it waiting",
      runs: [{ run: "a", task: "t-a" }],
      events: [["install-progress", WAITING], ["transfer", bytes("t-b")]],
      waiting: ["a"],
    },
    {
      what: "bytes before the wait do not end it",
      runs: [{ run: "a", task: "t-a" }],
      events: [["transfer", bytes("t-a")], ["install-progress", WAITING]],
      waiting: ["a"],
    },
    {
      what: "without a task it waits until its answer",
      runs: [{ run: "lib" }],
      events: [["install-progress", WAITING], ["transfer", bytes("t-a")]],
      waiting: ["lib"],
    },
    {
      what: "of two installs, the one that goes on lets go of the wait",
      runs: [{ run: "a", task: "t-a" }, { run: "b", task: "t-b" }],
      events: [["install-progress", WAITING], ["transfer", bytes("t-b")]],
      waiting: ["a"],
    },
  ];

  it.each(cases)("$what", async ({ runs, events, waiting }) => {
    const answers = runs.map(() => deferred<HubState>());
    let next = 0;
    fake = installFakeShell({ hub_install: () => answers[next++].promise });
    const shown = renderHook(() => useHubInstallWaits());
    // A wait that comes while no install runs belongs to none.
    act(() => fake.emit("install-progress", WAITING));
    expect(shown.result.current.size).toBe(0);

    const running = runs.map(({ run, task }) =>
      runHubInstall(run, task ? { slug: run, task } : { slug: run }),
    );
    for (const [event, payload] of events) act(() => fake.emit(event, payload));
    expect([...shown.result.current.keys()].sort()).toEqual(waiting);
    for (const text of shown.result.current.values()) expect(text).toBe(WAITING.message);

    // Every answer, a failure too, ends the wait of its install and stops its listening.
    for (const [i, answer] of answers.entries()) {
      if (i % 2 === 0) answer.resolve(hubState([]));
      else answer.reject("Download failed: 404 Not Found");
    }
    await act(async () => {
      await Promise.allSettled(running);
    });
    expect(shown.result.current.size).toBe(0);
    expect(fake.listenerCount("install-progress")).toBe(0);
    expect(fake.listenerCount("transfer")).toBe(0);
  });
});
