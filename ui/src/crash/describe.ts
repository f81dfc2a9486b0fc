// How the page words a crash: its type, where and when it happened, the size of its full dump
// and its date. Pure functions over the `Crash` record that `crash_list` answers.
import type { Crash } from "../bridge";
import { counted } from "../format";

const TYPE_LABELS = new Map([
  ["GPUCrash", "Graphics crash"],
  ["Assert", "Assertion"],
  ["Ensure", "Warning"],
  ["Stall", "Hang"],
]);

/** "Graphics crash", "Assertion", "Warning", "Hang", or "Crash" for any other type. */
export function crashTypeLabel(crashType: string): string {
  return TYPE_LABELS.get(crashType) ?? "Crash";
}

/**
 * Where the game was: "a multiplayer game on {map}", "the campaign on {map}", the map alone, or
 * "the game". The map is its hub name, else its code in capitals.
 */
export function crashPlace(crash: Pick<Crash, "mode" | "map" | "map_name">): string {
  const name = crash.map_name || (crash.map ? crash.map.toUpperCase() : "");
  const on = name ? ` on ${name}` : "";
  if (crash.mode === "multiplayer") return "a multiplayer game" + on;
  if (crash.mode === "campaign") return "the campaign" + on;
  return name || "the game";
}

/** How long the game had run: "{s} second(s)" below 90 s, then minutes below 90, then hours. */
export function crashDuration(seconds: number): string {
  if (seconds < 90) return counted(seconds, "second");
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return `${minutes} minutes`;
  return `${(minutes / 60).toFixed(1)} hours`;
}

/** "{duration} into {place}", or "in {place}" when the run time is not known. */
export function crashWhen(
  crash: Pick<Crash, "mode" | "map" | "map_name" | "seconds_since_start">,
): string {
  const place = crashPlace(crash);
  const seconds = crash.seconds_since_start;
  if (seconds === null || seconds === undefined) return `in ${place}`;
  return `${crashDuration(seconds)} into ${place}`;
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/**
 * The size the full dump is offered at: a third of `dump_bytes` (what it packs down to), in GB
 * with one decimal, whole MB, or whole KB (at least 1).
 */
export function dumpSize(dumpBytes: number): string {
  const packed = dumpBytes / 3;
  if (packed >= GIB) return `${(packed / GIB).toFixed(1)} GB`;
  if (packed >= MIB) return `${Math.round(packed / MIB)} MB`;
  return `${Math.max(1, Math.round(packed / KIB))} KB`;
}

/** When it crashed, as a local medium date and short time in the system's locale. */
export function crashDate(crashedAt: number, locale?: string): string {
  return new Date(crashedAt * 1000).toLocaleString(locale, {
    dateStyle: "medium",
    timeStyle: "short",
  });
}

/** The prefix of the back end's sign-in refusals. */
const SIGNED_OUT = "signed_out:";

/**
 * A failure text as the page shows it: a sign-in refusal ("signed_out:…") loses its prefix and
 * is flagged, any other text stays as it came.
 */
export function crashFailure(text: string): { text: string; signedOut: boolean } {
  if (!text.startsWith(SIGNED_OUT)) return { text, signedOut: false };
  return { text: text.slice(SIGNED_OUT.length).trim(), signedOut: true };
}
