import { describe, expect, it } from "vitest";
import type { Crash } from "../bridge";
import { crashFailure, crashTypeLabel, crashWhen, dumpSize } from "./describe";

type Place = Pick<Crash, "mode" | "map" | "map_name" | "seconds_since_start">;
const place = (overrides: Partial<Place>): Place => ({
  mode: null,
  map: null,
  map_name: null,
  seconds_since_start: null,
  ...overrides,
});
const MIB = 1024 * 1024;

describe("describing a crash", () => {
  it.each<[Partial<Place>, string]>([
    [{ seconds_since_start: 45, mode: "multiplayer", map: "b30" }, "45 seconds into a multiplayer game on B30"],
    [{ seconds_since_start: 1, map: "b30" }, "1 second into B30"],
    [{ seconds_since_start: 89 }, "89 seconds into the game"],
    [{ seconds_since_start: 90 }, "2 minutes into the game"],
    [
      { seconds_since_start: 3600, mode: "campaign", map: "a10", map_name: "Pillar of Autumn" },
      "60 minutes into the campaign on Pillar of Autumn",
    ],
    [{ seconds_since_start: 5369 }, "89 minutes into the game"],
    [{ seconds_since_start: 5400, mode: "campaign" }, "1.5 hours into the campaign"],
    [{ seconds_since_start: 0, mode: "multiplayer" }, "0 seconds into a multiplayer game"],
    [{ mode: "multiplayer", map: "b30", map_name: "Blood Gulch" }, "in a multiplayer game on Blood Gulch"],
    [{ map: "", map_name: "" }, "in the game"],
  ])("%j reads %j", (crash, text) => {
    expect(crashWhen(place(crash))).toBe(text);
  });

  it.each([
    ["GPUCrash", "Graphics crash"],
    ["Assert", "Assertion"],
    ["Ensure", "Warning"],
    ["Stall", "Hang"],
    ["Crash", "Crash"],
    ["", "Crash"],
    ["constructor", "Crash"],
  ])("type %j is labelled %j", (type, label) => {
    expect(crashTypeLabel(type)).toBe(label);
  });

  it.each([
    [300 * MIB, "100 MB"],
    [3 * MIB, "1 MB"],
    [3 * MIB - 3, "1024 KB"],
    [4.5 * 1024 * MIB, "1.5 GB"],
    [3000, "1 KB"],
    [0, "1 KB"],
  ])("a dump of %d bytes is offered as about %s", (bytes, size) => {
    expect(dumpSize(bytes)).toBe(size);
  });

  it("a sign-in refusal loses its prefix and is flagged; other failures stay as they came", () => {
    expect(crashFailure("signed_out: Sign in to the TALVORN hub to send crash reports.")).toEqual({
      text: "Sign in to the TALVORN hub to send crash reports.",
      signedOut: true,
    });
    expect(crashFailure("No crash UECC-1 on record")).toEqual({
      text: "No crash UECC-1 on record",
      signedOut: false,
    });
    expect(crashFailure(" signed_out: x").signedOut).toBe(false);
  });
});
