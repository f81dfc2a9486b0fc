// The what's-new queue, owned by the app frame. After the launcher itself was updated (the start
// check) and after the player applied runtime or tool updates (`announce`), it shows the
// changelog entries of the versions skipped over, once: the seen map in local storage remembers,
// per product, the version the player was last told about, and closing the dialog (`dismiss`)
// records the versions shown. Every failure (changelog, version, storage) is silent.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { getVersion, invoke, type ChangelogRelease, type ChangelogSection } from "../bridge";
import { compareVersions } from "../format";
import { readStorage, WHATS_NEW_SEEN, writeStorage } from "../storage";
import type { UpdateRow } from "./updateList";

export interface WhatsNewQueue {
  /** The releases the dialog shows, in order; empty while no dialog is shown. */
  releases: readonly ChangelogRelease[];
  /** Told by the frame about the rows an apply installed. */
  announce(rows: readonly UpdateRow[]): void;
  /** Closes the dialog and records the versions it was about. */
  dismiss(): void;
}

/** From product name to the version the player was last told about. */
export type SeenMap = Map<string, string>;

/**
 * The stored seen map. Only a JSON object whose values are all texts is read; anything else
 * (missing, unreadable, another shape) counts as empty. Held in a `Map`, so a product named like
 * an object's own members ("__proto__") is kept like any other.
 */
export function readSeen(): SeenMap {
  const text = readStorage(WHATS_NEW_SEEN);
  if (text === null) return new Map();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return new Map();
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return new Map();
  const entries = Object.entries(value);
  if (!entries.every(([, version]) => typeof version === "string")) return new Map();
  return new Map(entries as [string, string][]);
}

/** Stores the seen map with `updates` merged in; a failed write is dropped. */
export function storeSeen(updates: ReadonlyMap<string, string>): void {
  const seen = readSeen();
  for (const [product, version] of updates) seen.set(product, version);
  // Object.fromEntries defines own properties, "__proto__" included.
  writeStorage(WHATS_NEW_SEEN, JSON.stringify(Object.fromEntries(seen)));
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

function readSection(value: unknown): ChangelogSection | null {
  if (typeof value !== "object" || value === null) return null;
  const { heading, items } = value as Record<string, unknown>;
  return {
    heading: text(heading),
    items: Array.isArray(items) ? items.filter((i): i is string => typeof i === "string") : [],
  };
}

/**
 * The releases of a changelog answer, or null when it holds no list of them. A release needs a
 * text `product` and `version`; its other texts default to empty and its sections to none.
 */
export function readReleases(answer: unknown): ChangelogRelease[] | null {
  if (typeof answer !== "object" || answer === null) return null;
  const list = (answer as { releases?: unknown }).releases;
  if (!Array.isArray(list)) return null;
  const releases: ChangelogRelease[] = [];
  for (const entry of list) {
    if (typeof entry !== "object" || entry === null) continue;
    const r = entry as Record<string, unknown>;
    if (typeof r.product !== "string" || typeof r.version !== "string") continue;
    releases.push({
      product: r.product,
      version: r.version,
      title: text(r.title),
      date: text(r.date),
      summary: text(r.summary),
      sections: Array.isArray(r.sections)
        ? r.sections.map(readSection).filter((s): s is ChangelogSection => s !== null)
        : [],
      tag: text(r.tag),
      productName: text(r.productName),
      path: text(r.path),
    });
  }
  return releases;
}

/**
 * The product's releases above `from` and at most `to`, newest version first; none when `from`
 * is empty (nothing was installed before, so nothing was skipped).
 */
export function releasesBetween(
  releases: readonly ChangelogRelease[],
  product: string,
  from: string | null,
  to: string,
): ChangelogRelease[] {
  if (!from) return [];
  return releases
    .filter(
      (r) =>
        r.product === product &&
        compareVersions(r.version, from) > 0 &&
        compareVersions(r.version, to) <= 0,
    )
    .sort((a, b) => compareVersions(b.version, a.version));
}

/** The changelog's releases of a product between two versions; rejects on any failure. */
async function fetchBetween(product: string, from: string, to: string) {
  const releases = readReleases(await invoke("fetch_changelog", { product, since: from }));
  if (releases === null) throw new Error("The changelog holds no releases");
  return releasesBetween(releases, product, from, to);
}

/** The seen-map product of an applied row: "runtime", a tool's id, or none for other kinds. */
export function productOf(row: Pick<UpdateRow, "kind" | "key">): string | null {
  if (row.kind === "modpack") return "runtime";
  if (row.kind === "tool") return row.key.slice(5);
  return null;
}

/**
 * At page start: the launcher's releases since the version last seen, with the seen update to
 * record when they are closed; null when there is nothing to show. A first run records the
 * running version; a failure records nothing, so the next start asks again.
 */
export async function launcherNews(): Promise<{
  releases: ChangelogRelease[];
  seen: SeenMap;
} | null> {
  const running = await getVersion();
  const last = readSeen().get("launcher");
  const seen: SeenMap = new Map([["launcher", running]]);
  if (!last) {
    storeSeen(seen);
    return null;
  }
  if (last === running) return null;
  const releases = await fetchBetween("launcher", last, running);
  if (releases.length === 0) {
    storeSeen(seen);
    return null;
  }
  return { releases, seen };
}

/**
 * After an apply: the releases of the runtime and tools it updated, latest date first, with the
 * seen updates to record. Rows without a previous version only note their new one; a product
 * whose changelog cannot be read notes nothing. Stores the notes at once when nothing is shown.
 */
export async function appliedNews(
  rows: readonly Pick<UpdateRow, "kind" | "key" | "from" | "to">[],
): Promise<{ releases: ChangelogRelease[]; seen: SeenMap } | null> {
  const seen: SeenMap = new Map();
  const found = await Promise.all(
    rows.map(async (row) => {
      const product = productOf(row);
      if (product === null) return [];
      if (!row.from) {
        seen.set(product, row.to);
        return [];
      }
      try {
        const releases = await fetchBetween(product, row.from, row.to);
        seen.set(product, row.to);
        return releases;
      } catch {
        return [];
      }
    }),
  );
  const releases = found.flat();
  if (releases.length === 0) {
    if (seen.size > 0) storeSeen(seen);
    return null;
  }
  releases.sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
  return { releases, seen };
}

export function useWhatsNewQueue(): WhatsNewQueue {
  const [releases, setReleases] = useState<readonly ChangelogRelease[]>([]);
  const shown = useRef<readonly ChangelogRelease[]>([]);
  const pending = useRef<SeenMap>(new Map());

  // Whichever news comes first keeps the dialog; later news only adds its seen updates, so
  // closing records both.
  const show = useCallback((news: { releases: ChangelogRelease[]; seen: SeenMap } | null) => {
    if (!news || news.releases.length === 0) return;
    for (const [product, version] of news.seen) pending.current.set(product, version);
    if (shown.current.length > 0) return;
    shown.current = news.releases;
    setReleases(news.releases);
  }, []);

  useEffect(() => {
    let live = true;
    launcherNews().then(
      (news) => live && show(news),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [show]);

  const announce = useCallback(
    (rows: readonly UpdateRow[]) => {
      appliedNews(rows).then(show, () => {});
    },
    [show],
  );

  const dismiss = useCallback(() => {
    storeSeen(pending.current);
    pending.current = new Map();
    shown.current = [];
    setReleases([]);
  }, []);

  return useMemo(() => ({ releases, announce, dismiss }), [releases, announce, dismiss]);
}
