import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ChangelogRelease } from "../bridge";
import { WHATS_NEW_SEEN } from "../storage";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { changelogRelease } from "../test/records";
import { updateRow } from "../test/testFrame";
import type { UpdateRow } from "./updateList";
import { readSeen, releasesBetween, useWhatsNewQueue, type WhatsNewQueue } from "./whatsNew";

// The fake shell's running launcher version.
const RUNNING = "0.17.0";

let fake: FakeShell;
let changelog: Map<string, ChangelogRelease[] | Error>;

beforeEach(() => {
  window.localStorage.clear();
  changelog = new Map();
  fake = installFakeShell({
    fetch_changelog: ({ product }) => {
      const answer = changelog.get(product ?? "");
      if (answer instanceof Error) throw answer.message;
      return { releases: answer ?? [] };
    },
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

const stored = () => window.localStorage.getItem(WHATS_NEW_SEEN);
const storeMap = (map: Record<string, string>) =>
  window.localStorage.setItem(WHATS_NEW_SEEN, JSON.stringify(map));
const versions = (queue: WhatsNewQueue) => queue.releases.map((r) => `${r.product} ${r.version}`);

async function start() {
  const hook = renderHook(() => useWhatsNewQueue());
  await act(async () => {});
  return { queue: () => hook.result.current };
}

const row = (kind: UpdateRow["kind"], key: string, from: string | null, to: string): UpdateRow => ({
  ...updateRow(0),
  kind,
  key,
  from,
  to,
});

describe("the start check", () => {
  const launcherReleases = ["0.15.0", "0.16.0", "0.17.0", "0.18.0"].map((v) =>
    changelogRelease("launcher", v),
  );

  it("shows the launcher releases skipped over, newest first, and records them when closed", async () => {
    storeMap({ launcher: "0.15.0", runtime: "1.0" });
    changelog.set("launcher", [...launcherReleases, changelogRelease("runtime", "0.16.5")]);
    const { queue } = await start();
    expect(fake.called("fetch_changelog")).toEqual([{ product: "launcher", since: "0.15.0" }]);
    expect(versions(queue())).toEqual(["launcher 0.17.0", "launcher 0.16.0"]);
    expect(JSON.parse(stored()!)).toEqual({ launcher: "0.15.0", runtime: "1.0" });
    act(() => queue().dismiss());
    expect(queue().releases).toEqual([]);
    expect(JSON.parse(stored()!)).toEqual({ launcher: RUNNING, runtime: "1.0" });
  });

  it.each<[string, string | null]>([
    ["nothing stored", null],
    ["not JSON", "{launcher"],
    ["a list", '["0.15.0"]'],
    ["a text", '"0.15.0"'],
    ["null", "null"],
    ["a version that is not a text", '{"launcher": 15, "runtime": "1.0"}'],
  ])("first run (%s): records the running version and shows nothing", async (_, value) => {
    if (value !== null) window.localStorage.setItem(WHATS_NEW_SEEN, value);
    changelog.set("launcher", launcherReleases);
    const { queue } = await start();
    expect(fake.called("fetch_changelog")).toEqual([]);
    expect(queue().releases).toEqual([]);
    expect(JSON.parse(stored()!)).toEqual({ launcher: RUNNING });
  });

  it("the running version already seen fetches nothing", async () => {
    storeMap({ launcher: RUNNING });
    await start();
    expect(fake.called("fetch_changelog")).toEqual([]);
  });

  it("no release in between records the running version; a failure records nothing", async () => {
    storeMap({ launcher: "0.16.9" });
    changelog.set("launcher", [changelogRelease("launcher", "0.18.0")]);
    const first = await start();
    expect(first.queue().releases).toEqual([]);
    expect(JSON.parse(stored()!)).toEqual({ launcher: RUNNING });

    cleanup();
    storeMap({ launcher: "0.15.0" });
    changelog.set("launcher", new Error("Cannot reach the changelog: refused"));
    const second = await start();
    expect(second.queue().releases).toEqual([]);
    expect(JSON.parse(stored()!)).toEqual({ launcher: "0.15.0" });
  });
});

describe("announcing applied updates", () => {
  beforeEach(() => storeMap({ launcher: RUNNING }));

  it("a tool without a previous version only records its new one", async () => {
    const { queue } = await start();
    await act(async () => queue().announce([row("tool", "tool:tag-editor", null, "1.2.0")]));
    expect(fake.called("fetch_changelog")).toEqual([]);
    expect(queue().releases).toEqual([]);
    expect(JSON.parse(stored()!)).toEqual({ launcher: RUNNING, "tag-editor": "1.2.0" });
  });

  it("the runtime and a tool: releases by date, latest first; other kinds are skipped", async () => {
    changelog.set("runtime", [
      changelogRelease("runtime", "1.1", { date: "2026-02-01" }),
      changelogRelease("runtime", "1.2", { date: "2026-04-01" }),
    ]);
    changelog.set("tag-editor", [changelogRelease("tag-editor", "2.0", { date: "2026-03-01" })]);
    const { queue } = await start();
    await act(async () =>
      queue().announce([
        row("modpack", "modpack", "1.0", "1.2"),
        row("content", "content:grass", "1.0", "1.1"),
        row("code", "code:fov", "1.0", "1.1"),
        row("tool", "tool:tag-editor", "1.0", "2.0"),
      ]),
    );
    expect(fake.called("fetch_changelog")).toEqual([
      { product: "runtime", since: "1.0" },
      { product: "tag-editor", since: "1.0" },
    ]);
    expect(versions(queue())).toEqual(["runtime 1.2", "tag-editor 2.0", "runtime 1.1"]);
    act(() => queue().dismiss());
    expect(JSON.parse(stored()!)).toEqual({ launcher: RUNNING, runtime: "1.2", "tag-editor": "2.0" });
  });

  it("a product whose changelog fails notes nothing; the others are recorded", async () => {
    changelog.set("runtime", new Error("Changelog request returned 500 Internal Server Error"));
    const { queue } = await start();
    await act(async () =>
      queue().announce([row("modpack", "modpack", "1.0", "1.2"), row("tool", "tool:viewer", "1.0", "1.1")]),
    );
    expect(queue().releases).toEqual([]);
    expect(JSON.parse(stored()!)).toEqual({ launcher: RUNNING, viewer: "1.1" });
  });

  it("a tool id named __proto__ is kept like any other", async () => {
    changelog.set("__proto__", [changelogRelease("__proto__", "2.0")]);
    const { queue } = await start();
    await act(async () => queue().announce([row("tool", "tool:__proto__", "1.0", "2.0")]));
    expect(versions(queue())).toEqual(["__proto__ 2.0"]);
    act(() => queue().dismiss());
    expect(readSeen().get("__proto__")).toBe("2.0");
    expect(stored()).toBe('{"launcher":"0.17.0","__proto__":"2.0"}');
  });

  it("news while the dialog shows keeps the dialog and adds its seen updates", async () => {
    storeMap({ launcher: "0.16.0" });
    changelog.set("launcher", [changelogRelease("launcher", "0.17.0")]);
    changelog.set("runtime", [changelogRelease("runtime", "1.2")]);
    const { queue } = await start();
    expect(versions(queue())).toEqual(["launcher 0.17.0"]);
    await act(async () => queue().announce([row("modpack", "modpack", "1.0", "1.2")]));
    expect(versions(queue())).toEqual(["launcher 0.17.0"]);
    act(() => queue().dismiss());
    expect(JSON.parse(stored()!)).toEqual({ launcher: RUNNING, runtime: "1.2" });
  });
});

describe("the release filter", () => {
  const all = ["1.0", "1.1-beta", "1.1", "1.2", "2.0"].map((v) => changelogRelease("runtime", v));
  it.each<[string | null, string, string[]]>([
    ["1.0", "1.2", ["1.2", "1.1", "1.1-beta"]],
    ["1.1-beta", "1.1", ["1.1"]],
    ["2.0", "2.0", []],
    ["", "2.0", []],
    [null, "2.0", []],
  ])("from %j to %j", (from, to, shown) => {
    expect(releasesBetween(all, "runtime", from, to).map((r) => r.version)).toEqual(shown);
  });
});
