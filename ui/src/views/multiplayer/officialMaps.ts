// The official multiplayer maps: the hub's list split by game, the installer of each list (its
// command, its progress stage, its result) and the texts its card shows.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  errorText,
  invoke,
  listen,
  type HubState,
  type InstallProgress,
  type OfficialMapsResult,
} from "../../bridge";
import { counted, formatModSize } from "../../format";
import { BUSY_LEAD, type HubMap } from "../../hub/client";
import { mapStatus, type MapStatus } from "../browse/MapCard";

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
 * One installer: while mounted it keeps the "install-progress" events of its own stage that come
 * while it runs. After a run, whatever its outcome, the library is read again and then
 * `afterInstall` is called.
 */
export function useMapInstaller(
  command: InstallerCommand,
  stage: string,
  refreshLibrary: () => Promise<void>,
  afterInstall: () => void,
): MapInstaller {
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [result, setResult] = useState<OfficialMapsResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  const live = useRef(true);
  const after = useRef({ refreshLibrary, afterInstall });
  after.current = { refreshLibrary, afterInstall };

  useEffect(() => {
    live.current = true;
    const stop = listen("install-progress", (event) => {
      // A late event of a finished run would show a bar that never moves again.
      if (event?.stage === stage && busy.current) setProgress(event);
    });
    return () => {
      live.current = false;
      stop();
    };
  }, [stage]);

  const install = useCallback(async () => {
    // One run at a time, also when two clicks land before the page redraws.
    if (busy.current) return false;
    busy.current = true;
    setRunning(true);
    setError(null);
    setResult(null);
    let ok = false;
    try {
      const answer = await invoke(command);
      const failed = Array.isArray(answer?.failed) ? answer.failed : [];
      if (live.current) {
        setResult({
          installed: Array.isArray(answer?.installed) ? answer.installed : [],
          current: Array.isArray(answer?.current) ? answer.current : [],
          failed,
          state: answer?.state,
        });
      }
      ok = failed.length === 0;
    } catch (reason) {
      if (live.current) setError(errorText(reason));
    }
    busy.current = false;
    if (live.current) {
      setRunning(false);
      setProgress(null);
    }
    await after.current.refreshLibrary().catch((reason) => {
      console.error("Failed to refresh the hub library:", reason);
    });
    after.current.afterInstall();
    return ok;
  }, [command]);

  return useMemo(
    () => ({ running, progress, result, error, install }),
    [running, progress, result, error, install],
  );
}
