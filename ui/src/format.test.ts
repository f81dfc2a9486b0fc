import { describe, expect, it, onTestFinished } from "vitest";
import {
  compareVersions,
  counted,
  formatBytes,
  formatClock,
  formatCompactCount,
  formatMonthYear,
  formatModSize,
  formatRate,
  formatRelativeTime,
  formatTransferBytes,
  isLaterVersion,
  shortenHash,
} from "./format";

describe("formatRelativeTime", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
  it.each([
    ["a moment ago", ago(59.4), "just now"],
    ["59.5 s rounds up to a minute", ago(59.5), "1 minute ago"],
    ["singular minute", ago(89), "1 minute ago"],
    ["plural minutes", ago(150), "3 minutes ago"],
    ["59.5 minutes round up to an hour", ago(3570), "1 hour ago"],
    ["plural hours", ago(5 * 3600), "5 hours ago"],
    ["23.5 hours round up to a day", ago(23.5 * 3600), "1 day ago"],
    ["29 days", ago(29 * 86400), "29 days ago"],
    ["from 30 days on, the date part", "2026-01-15T08:30:00Z", "2026-01-15"],
    ["a future time", "2026-03-02T12:00:00Z", "just now"],
    ["unreadable: its first 10 characters", "not a date at all", "not a date"],
    ["words holding a year are unreadable too", "sometime in 2024", "sometime i"],
  ])("%s", (_, text, expected) => {
    expect(formatRelativeTime(text, now)).toBe(expected);
  });

  it("reads a text without T as UTC, with its first blank as the separator", () => {
    // Far from UTC, so a text read as local time would be hours off.
    const zone = process.env.TZ;
    process.env.TZ = "America/Los_Angeles";
    onTestFinished(() => {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    });
    expect(new Date(2026, 0, 2).getTimezoneOffset()).toBe(480);
    const clock = Date.parse("2026-01-02T12:00:00Z");
    expect(formatRelativeTime("2026-01-02 10:00:00", clock)).toBe("2 hours ago");
    // 45 days old: the date part of the text as it came.
    expect(formatRelativeTime("2025-11-18 12:00:00", clock)).toBe("2025-11-18");
  });
});

describe("byte and count formats", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KiB"],
    [1536, "2 KiB"],
    [1048575, "1024 KiB"],
    [1048576, "1.0 MiB"],
    [5.25 * 1048576, "5.3 MiB"],
  ])("formatBytes(%s) is %s", (n, expected) => {
    expect(formatBytes(n)).toBe(expected);
  });

  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1.0k"],
    [1234, "1.2k"],
    [999_999, "1000.0k"],
    [1_000_000, "1.0M"],
    [2_460_000, "2.5M"],
  ])("formatCompactCount(%s) is %s", (n, expected) => {
    expect(formatCompactCount(n)).toBe(expected);
  });

  it.each([
    [null, ""],
    ["", ""],
    ["0123456789abcdef", "0123456789abcdef"],
    ["0123456789abcdef0", "0123456789abcdef…"],
  ])("shortenHash(%s) is %s", (hash, expected) => {
    expect(shortenHash(hash)).toBe(expected);
  });

  it("adds the plural s unless the count is exactly 1", () => {
    expect([0, 1, 2].map((n) => counted(n, "update"))).toEqual([
      "0 updates",
      "1 update",
      "2 updates",
    ]);
  });
});

describe("the two version orders", () => {
  // [a, b, compareVersions(a, b), isLaterVersion(a, b)]: the rows where the two differ show why
  // each is kept as it is.
  it.each([
    ["1.0", "1.0-beta", 1, true],
    ["1.0-beta", "1.0", -1, false],
    ["1.2-rc-2", "1.2-rc-7", 0, false],
    ["1.2-rc-7", "1.2-rc-2", 0, true],
    ["1.0.0", "1.0", 0, true],
    ["1.0", "1.0.0", 0, false],
    ["1.10", "1.9", 1, true],
    ["2", "10", -1, false],
    ["1.0-alpha", "1.0-beta", -1, false],
    ["1.0-beta", "1.0-alpha", 1, true],
    ["1.2a", "1.2", 0, false],
    ["1.3a", "1.2", 1, false],
    ["1.x", "1.0", 0, false],
    ["0.17.0", "0.17.0", 0, false],
    ["18446744073709551617", "18446744073709551616", 1, true],
    ["01.2", "1.2", 0, false],
  ])("%s against %s", (a, b, order, later) => {
    expect(compareVersions(a, b)).toBe(order);
    expect(isLaterVersion(a, b)).toBe(later);
  });
});

describe("formatMonthYear", () => {
  it.each([
    ["2026-08-14T10:00:00Z", "August 2026"],
    // Read in UTC: the last hour of a month in UTC stays in that month in any zone.
    ["2026-01-31T23:30:00Z", "January 2026"],
    ["2026-02-01T00:30:00+02:00", "January 2026"],
    // Without "T", the text is UTC with its blank as the separator.
    ["2025-12-31 23:59:59", "December 2025"],
    ["sometime in 2024", "sometime i"],
    ["", ""],
  ])("%s is %s", (text, expected) => {
    expect(formatMonthYear(text)).toBe(expected);
  });
});

describe("transfer formats", () => {
  it.each([
    [1023, "1023 B"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1_572_864, "1.5 MB"],
    [1073741823, "1024.0 MB"],
    [3_221_225_472, "3.00 GB"],
  ])("formatTransferBytes(%s) is %s", (n, expected) => {
    expect(formatTransferBytes(n)).toBe(expected);
    expect(formatRate(n)).toBe(expected + "/s");
  });

  it.each([
    [59_499, "0:59"],
    [59_500, "1:00"],
    [-5000, "0:00"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
  ])("formatClock(%s) is %s", (ms, expected) => {
    expect(formatClock(ms)).toBe(expected);
  });

  it.each([
    [0, "1 KB"],
    [100, "1 KB"],
    [1_572_864, "2 MB"],
    [1.25 * 1073741824, "1.3 GB"],
  ])("formatModSize(%s) is %s", (n, expected) => {
    expect(formatModSize(n)).toBe(expected);
  });
});
