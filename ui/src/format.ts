// Text formats the views share. Pure functions: no clock but the one passed in, and no locale but
// the one a format names.

/** The noun with a plural "s" unless the count is exactly 1 ("1 update", "0 updates"). */
export function plural(count: number, noun: string): string {
  return count === 1 ? noun : noun + "s";
}

/** The count and its noun: counted(2, "update") is "2 updates". */
export function counted(count: number, noun: string): string {
  return `${count} ${plural(count, noun)}`;
}

/**
 * The milliseconds of a hub timestamp text, NaN when unreadable. A text without "T" is UTC with its
 * first blank as the separator ("2026-01-02 10:00:00"). Only texts that start with a date are
 * read: the engine's own parser would otherwise find a year in any words ("sometime in 2024").
 */
function readTimestamp(timestamp: string): number {
  if (!/^\d{4}-\d{2}-\d{2}/.test(timestamp)) return NaN;
  const readable = timestamp.includes("T") ? timestamp : timestamp.replace(" ", "T") + "Z";
  return Date.parse(readable);
}

/**
 * How long ago a timestamp text was: "just now", "{m} minute(s) ago", "{h} hour(s) ago",
 * "{d} day(s) ago", and from 30 days on the text's date part (its first 10 characters). A text
 * without "T" is read as UTC with its first blank as the separator ("2026-01-02 10:00:00"). An
 * unreadable text gives its first 10 characters; a time in the future gives "just now".
 */
export function formatRelativeTime(timestamp: string, now: number = Date.now()): string {
  const date = timestamp.slice(0, 10);
  const then = readTimestamp(timestamp);
  if (Number.isNaN(then)) return date;
  const s = Math.max(0, Math.round((now - then) / 1000));
  if (s < 60) return "just now";
  const m = Math.round(s / 60);
  if (m < 60) return `${counted(m, "minute")} ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${counted(h, "hour")} ago`;
  const d = Math.round(h / 24);
  if (d < 30) return `${counted(d, "day")} ago`;
  return date;
}

/** "—" for no value; else "{n} B", whole KiB, or MiB with one decimal. */
export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined || Number.isNaN(n)) return "—";
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MiB`;
  if (n >= 1024) return `${(n / 1024).toFixed(0)} KiB`;
  return `${n} B`;
}

/** Counts for tight spaces: 999, 1.2k, 3.4M. */
export function formatCompactCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

/** A hash cut to its first 16 characters and "…"; shorter texts as they are. */
export function shortenHash(hash: string | null | undefined): string {
  if (!hash) return "";
  const chars = Array.from(hash);
  return chars.length <= 16 ? hash : chars.slice(0, 16).join("") + "…";
}

// Compares two texts of decimal digits as whole numbers of any size.
function compareDigits(a: string, b: string): number {
  const x = a.replace(/^0+/, "");
  const y = b.replace(/^0+/, "");
  if (x.length !== y.length) return x.length < y.length ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

function compareTexts(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * Orders two versions (-1, 0 or 1) for the changelog: the dotted numbers first (each piece is
 * the digits it begins with, 0 without any; a missing piece counts 0), then the tag, the text
 * between the first "-" and the next one: a version without a tag ranks above any tag, other
 * tags compare as texts. So 1.0 ranks above 1.0-beta, and 1.2-rc-2 equals 1.2-rc-7.
 */
export function compareVersions(a: string, b: string): number {
  const split = (v: string) => {
    const parts = v.split("-");
    return {
      numbers: parts[0].split(".").map((piece) => /^\d*/.exec(piece)![0] || "0"),
      tag: parts.length > 1 ? parts[1] : "",
    };
  };
  const x = split(a);
  const y = split(b);
  const n = Math.max(x.numbers.length, y.numbers.length);
  for (let i = 0; i < n; i++) {
    const c = compareDigits(x.numbers[i] ?? "0", y.numbers[i] ?? "0");
    if (c !== 0) return c;
  }
  if (x.tag === y.tag) return 0;
  if (x.tag === "") return 1;
  if (y.tag === "") return -1;
  return compareTexts(x.tag, y.tag);
}

/**
 * Whether version a is newer than b, for a map's status: the dotted pieces before the first "-"
 * (all-digit pieces as numbers, any other piece as 0), compared over the shorter length; then
 * the version with more pieces is newer (1.0.0 over 1.0); then one without a tag (the text after
 * the first "-") is newer than one with a tag; two tags compare as texts.
 */
export function isLaterVersion(a: string, b: string): boolean {
  const split = (v: string) => {
    const at = v.indexOf("-");
    const numberPart = at < 0 ? v : v.slice(0, at);
    return {
      pieces: numberPart.split(".").map((piece) => (/^\d+$/.test(piece) ? piece : "0")),
      tag: at < 0 ? "" : v.slice(at + 1),
    };
  };
  const x = split(a);
  const y = split(b);
  const shorter = Math.min(x.pieces.length, y.pieces.length);
  for (let i = 0; i < shorter; i++) {
    const c = compareDigits(x.pieces[i], y.pieces[i]);
    if (c !== 0) return c > 0;
  }
  if (x.pieces.length !== y.pieces.length) return x.pieces.length > y.pieces.length;
  if (x.tag === "" && y.tag !== "") return true;
  if (x.tag !== "" && y.tag === "") return false;
  return x.tag > y.tag;
}

/**
 * The month in full and the year of a timestamp text, in British English and in UTC ("August
 * 2026"). A text without "T" is read as UTC as in `formatRelativeTime`; an unreadable text gives
 * its first 10 characters.
 */
export function formatMonthYear(timestamp: string): string {
  const then = readTimestamp(timestamp);
  if (Number.isNaN(then)) return timestamp.slice(0, 10);
  return new Intl.DateTimeFormat("en-GB", { month: "long", year: "numeric", timeZone: "UTC" }).format(then);
}

const KiB = 1024;
const MiB = 1024 * 1024;
const GiB = 1024 * 1024 * 1024;

/** Transfer sizes: "3.00 GB", "1.5 MB", "2 KB", "1023 B" (binary units). */
export function formatTransferBytes(n: number): string {
  if (n >= GiB) return `${(n / GiB).toFixed(2)} GB`;
  if (n >= MiB) return `${(n / MiB).toFixed(1)} MB`;
  if (n >= KiB) return `${Math.round(n / KiB)} KB`;
  return `${Math.round(n)} B`;
}

/** A rate in bytes per second: "1.5 MB/s". */
export function formatRate(n: number): string {
  return `${formatTransferBytes(n)}/s`;
}

/** A duration in milliseconds as "m:ss", or "h:mm:ss" from one hour on. */
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

/** The size of a mod on disk: "1.2 GB", "35 MB", at least "1 KB". */
export function formatModSize(n: number): string {
  if (n >= GiB) return `${(n / GiB).toFixed(1)} GB`;
  if (n >= MiB) return `${(n / MiB).toFixed(0)} MB`;
  return `${Math.max(1, Math.round(n / KiB))} KB`;
}
