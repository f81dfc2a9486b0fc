// The official multiplayer maps: the hub's list split by game, the installer of each list (its
// command, its progress stage, its result) and the texts its card shows.
import { useCallback, useMemo, useRef } from "react";
import {
  invoke,
  type HubState,
  type InstallProgress,
  type OfficialMapsResult,
} from "../../bridge";
import { counted, formatModSize } from "../../format";
import { BUSY_LEAD, type HubClient, type HubMap, type MapPage } from "../../hub/client";
import { startInstallJob, useInstallJob } from "../../stores/installJobs";
import { mapStatus, type MapStatus } from "../browse/MapCard";

/** A hub that keeps handing out new cursors is not followed past this many pages. */
export const MAX_MAP_PAGES = 100;

/**
 * Every official map: the first page, then each next page the hub's cursor names, to the end.
 * A map listed on two pages is kept once; a cursor the hub hands out again ends the walk, so a
 * hub that repeats itself cannot hold the view. Fails with the first failing page's error.
 */
export async function listOfficialMaps(client: Pick<HubClient, "searchMaps">): Promise<HubMap[]> {
  const maps: HubMap[] = [];
  const codes = new Set<string>();
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (let page = 0; page < MAX_MAP_PAGES; page++) {
    const answer: MapPage = await client.searchMaps(
      cursor === null ? { official: true } : { official: true, cursor },
    );
    for (const map of Array.isArray(answer?.maps) ? answer.maps : []) {
      if (codes.has(map.code)) continue;
      codes.add(map.code);
      maps.push(map);
    }
    const next = typeof answer?.next_cursor === "string" ? answer.next_cursor : null;
    if (next === null || next === "" || seen.has(next)) break;
    seen.add(next);
    cursor = next;
  }
  return maps;
}

/** The CE maps (no game named, or "halo1") and the Halo 2 maps, each in the hub's order. */
export function splitByGame(maps: readonly HubMap[]): { ce: HubMap[]; halo2: HubMap[] } {
  const ce: HubMap[] = [];
  const halo2: HubMap[] = [];
  for (const map of maps) {
    if (map.game === undefined || map.game === null || map.game === "halo1") ce.push(map);
    else if (map.game === "halo2") halo2.push(map);
  }
  return { ce, halo2 };
}

/** The sum of the maps' release sizes in bytes; a size that is not a number counts 0. */
export function releaseBytes(maps: readonly HubMap[]): number {
  let total = 0;
  for (const map of maps) {
    const size = map.release?.file_size;
    if (typeof size === "number" && Number.isFinite(size) && size > 0) total += size;
  }
  return total;
}


export interface MapRow {
  map: HubMap;
  status: MapStatus;
  installedVersion?: string;
}

/** Each map with its status against the installed hub mods and the missing files. */
export function mapRows(
  maps: readonly HubMap[],
  state: HubState | null,
  missing: ReadonlySet<string>,
): MapRow[] {
  return maps.map((map) => {
    const installed = state?.installed.find((m) => m.slug === map.slug);
    return { map, status: mapStatus(map, installed, missing), installedVersion: installed?.version };
  });
}

/** The maps an install would put in place or bring up to date. */
export const toDo = (rows: readonly MapRow[]) =>
  rows.filter((row) => row.status !== "installed").map((row) => row.map);

/**
 * How a failed map list reads; the back end's own transport text already says it, and a busy
 * hub (429) was reached.
 */
export function unreachableText(error: string): string {
  const lead = "Cannot reach the hub: ";
  return error.startsWith(lead) || error.startsWith(BUSY_LEAD) ? error : lead + error;
}

export interface InstallerLabels {
  install: string;
  update: string;
  /** A sentence after the count of maps to do. */
  note?: string;
}

export const CE_LABELS: InstallerLabels = {
  install: "Install multiplayer",
  update: "Update maps",
  note: "The launcher also installs the shared CE runtime and the multiplayer mods.",
};

export const HALO2_LABELS: InstallerLabels = {
  install: "Install Halo 2 maps",
  update: "Update Halo 2 maps",
};

/**
 * The card's line: `rows` is null before the maps are known, when `loadError` tells whether
 * their load failed.
 */
export function installerText(
  rows: readonly MapRow[] | null,
  loadError: string | null,
  labels: InstallerLabels,
): string {
  if (rows === null) return loadError !== null ? unreachableText(loadError) : "Checking the hub…";
  const pending = toDo(rows);
  if (pending.length === 0) {
    return rows.length === 1
      ? "The map is installed and up to date."
      : `All ${rows.length} maps are installed and up to date.`;
  }
  const bytes = releaseBytes(pending);
  const size = bytes > 0 ? ` · about ${formatModSize(bytes)}` : "";
  const note = labels.note ? ` ${labels.note}` : "";
  return `${pending.length} of ${counted(rows.length, "map")} to install or update${size}.${note}`;
}

/** The button's label: the update label when some but not all maps are to do. */
export function installerLabel(
  rows: readonly MapRow[] | null,
  labels: InstallerLabels,
  running: boolean,
): string {
  if (running) return "Installing…";
  const pending = rows === null ? 0 : toDo(rows).length;
  return rows !== null && pending > 0 && pending < rows.length ? labels.update : labels.install;
}

/** "{i} installed, {c} already current" with the failures counted only when some failed. */
export function resultText(result: OfficialMapsResult): string {
  const failed = result.failed.length > 0 ? `, ${result.failed.length} failed` : "";
  return `${result.installed.length} installed, ${result.current.length} already current${failed}.`;
}

export type InstallerCommand = "hub_install_multiplayer" | "hub_install_halo2_maps";

export interface MapInstaller {
  running: boolean;
  progress: InstallProgress | null;
  result: OfficialMapsResult | null;
  error: string | null;
  /** Runs the command; answers whether every map installed. */
  install(): Promise<boolean>;
}

/**
 * One installer. Its run is a page-wide install job, so a view that comes back while it runs
 * shows it running with its progress (the "install-progress" events of its own stage) and
 * offers no second run. After a run, whatever its outcome, the library is read again and then
 * `afterInstall` is called, also when the view has left in between.
 */
export function useMapInstaller(
  command: InstallerCommand,
  stage: string,
  refreshLibrary: () => Promise<void>,
  afterInstall: () => void,
): MapInstaller {
  const key = `maps:${stage}`;
  const job = useInstallJob<InstallProgress, OfficialMapsResult>(key);
  const after = useRef({ refreshLibrary, afterInstall });
  after.current = { refreshLibrary, afterInstall };

  const install = useCallback(async () => {
    // One run at a time, also when two clicks land before the page redraws.
    const started = startInstallJob<InstallProgress, OfficialMapsResult>(
      key,
      async () => {
        const answer = await invoke(command);
        return {
          installed: Array.isArray(answer?.installed) ? answer.installed : [],
          current: Array.isArray(answer?.current) ? answer.current : [],
          failed: Array.isArray(answer?.failed) ? answer.failed : [],
          state: answer?.state,
        };
      },
      {
        listenTo: {
          event: "install-progress",
          accept: (event) => (event?.stage === stage ? event : null),
        },
      },
    );
    if (!started) return false;
    const outcome = await started;
    await after.current.refreshLibrary().catch((reason) => {
      console.error("Failed to refresh the hub library:", reason);
    });
    after.current.afterInstall();
    return outcome.ok && outcome.value.failed.length === 0;
  }, [command, key, stage]);

  const { running, progress, outcome } = job;
  return useMemo(
    () => ({
      running,
      progress,
      result: outcome?.ok ? outcome.value : null,
      error: outcome && !outcome.ok ? outcome.error : null,
      install,
    }),
    [running, progress, outcome, install],
  );
}
