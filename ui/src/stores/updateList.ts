// The update list (`UpdateList`), a page-wide store owned by the app frame: every source that can
// be brought up to date (the core install, hub mods, code mods, tools, the launcher itself) in one
// list, and the runner that installs chosen rows one after another. The frame reads the number of
// rows (the sidebar's badge) and calls `refresh` after the launch guard applied updates and after
// map installs; the store calls `onApplied` with the rows that an apply installed.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  errorText,
  invoke,
  type CodeModsStatus,
  type ToolInfo,
  type UpdateItem,
  type UpdateStatus,
} from "../bridge";
import { changingRuntime, onRuntimeChanged } from "../runtimeEvents";
import type { RunStatus } from "../transfer/TransferPanel";
import { installHubRelease } from "./hubInstall";
import { LAUNCHER_TASK, type LauncherUpdater } from "./launcherUpdater";

export type UpdateKind = "launcher" | "modpack" | "content" | "code" | "tool";

/** One row of the list. */
export interface UpdateRow {
  /** Unique; also the task id of the row's "transfer" events. */
  key: string;
  kind: UpdateKind;
  name: string;
  from: string | null;
  to: string;
  detail: string | null;
  /** The offered version is a beta (content rows). */
  prerelease: boolean;
  /** The same version is downloaded again (content rows). */
  repair: boolean;
  /** Applying it restarts the launcher (the launcher row). */
  restarts: boolean;
  /** Installs the row; rejects with the error text. */
  apply: () => Promise<unknown>;
}

export type { RunStatus };

export interface UpdateList {
  rows: readonly UpdateRow[];
  loading: boolean;
  /** Names of the sources that could not be asked. */
  warnings: readonly string[];
  /** Per row key; absent means idle. Kept until a later run replaces them. */
  statuses: Readonly<Record<string, RunStatus | undefined>>;
  /** The keys of the current or last run, in run order. */
  runKeys: readonly string[];
  applying: boolean;
  /** Collects again; the failed rows of the last run stay listed. */
  refresh(): Promise<void>;
  /** "Check again": collects again and lets go of the failed rows of the last run. */
  checkAgain(): Promise<void>;
  /** Installs those rows one at a time; ignored while an apply runs. */
  apply(keys: readonly string[]): Promise<void>;
}

export interface UpdateListOptions {
  updater: LauncherUpdater;
  /** The rows an apply installed, in run order (only when at least one succeeded). */
  onApplied(rows: readonly UpdateRow[]): void;
}

export const KIND_LABELS: Record<UpdateKind, { label: string; tone: "gold" | "neutral" | "blue" | "green" }> = {
  launcher: { label: "Launcher", tone: "gold" },
  modpack: { label: "Core", tone: "gold" },
  content: { label: "Content mod", tone: "neutral" },
  code: { label: "Script mod", tone: "blue" },
  tool: { label: "Tool", tone: "green" },
};

export const UNVERIFIED_SET_NOTE =
  "The signed set does not verify — this will refuse to install.";

const PLAIN = { prerelease: false, repair: false, restarts: false };

type Settled<T> = PromiseSettledResult<T>;

/** The rows and warnings of one collect, from what each source answered. */
export function buildRows(
  core: Settled<UpdateStatus>,
  content: Settled<UpdateItem[]>,
  code: Settled<CodeModsStatus>,
  tools: Settled<ToolInfo[]>,
  updater: Pick<LauncherUpdater, "status" | "version" | "checkError" | "handleInstall">,
): { rows: UpdateRow[]; warnings: string[] } {
  const rows: UpdateRow[] = [];
  const warnings: string[] = [];

  if (core.status === "fulfilled") {
    const s = core.value;
    if (s.update_available) {
      rows.push({
        ...PLAIN,
        key: "modpack",
        kind: "modpack",
        name: "TALVORN core",
        from: s.installed_version,
        to: s.latest_version,
        detail: `UE4SS ${s.latest_ue4ss_version} · ${s.file_count} files. This is the framework every other mod runs on.`,
        apply: () => changingRuntime(() => invoke("install_modpack", { task: "modpack" })),
      });
    }
  } else warnings.push("the release server (core install)");

  if (content.status === "fulfilled") {
    for (const item of content.value) {
      const key = `content:${item.slug}`;
      rows.push({
        ...PLAIN,
        key,
        kind: "content",
        name: item.name,
        from: item.installed_version,
        to: item.latest_version,
        detail: item.repair ?? item.changelog ?? null,
        prerelease: item.channel === "beta",
        repair: item.repair !== null && item.repair !== undefined,
        apply: () => installHubRelease(item.slug, item.latest_release_id, key),
      });
    }
  } else warnings.push("the hub (content mods)");

  if (code.status === "fulfilled") {
    const set = code.value;
    for (const mod of set.mods) {
      if (!mod.update_available) continue;
      const key = `code:${mod.id}`;
      rows.push({
        ...PLAIN,
        key,
        kind: "code",
        name: mod.id,
        from: mod.installed_version,
        to: mod.version,
        detail: set.signature_verified ? mod.summary || null : UNVERIFIED_SET_NOTE,
        apply: () => invoke("code_mods_install", { id: mod.id, task: key }),
      });
    }
  } else warnings.push("the signed code-mod set");

  if (tools.status === "fulfilled") {
    for (const tool of tools.value) {
      if (!tool.update_available || !tool.latest_version) continue;
      const key = `tool:${tool.id}`;
      rows.push({
        ...PLAIN,
        key,
        kind: "tool",
        name: tool.name,
        from: tool.installed_version,
        to: tool.latest_version,
        detail: null,
        apply: () => invoke("install_tool", { id: tool.id, task: key }),
      });
    }
  } else warnings.push("tool releases");

  if (updater.status === "available" && updater.version) {
    rows.push({
      ...PLAIN,
      key: LAUNCHER_TASK,
      kind: "launcher",
      name: "TALVORN Launcher",
      from: null,
      to: updater.version,
      detail: "Installs and restarts the launcher.",
      restarts: true,
      apply: () => updater.handleInstall(),
    });
  } else if (updater.checkError) {
    warnings.push("launcher releases");
  }
  return { rows, warnings };
}

const KIND_ORDER: readonly UpdateKind[] = ["modpack", "content", "code", "tool", "launcher"];

/**
 * The collected rows with the failed rows of the last run that the collect no longer lists (a
 * launcher whose install failed, a mod installed but not brought into the game), each among the
 * rows of its kind, so their failures stay in view.
 */
export function withFailedRows(
  collected: readonly UpdateRow[],
  failed: readonly UpdateRow[],
): readonly UpdateRow[] {
  const listed = new Set(collected.map((r) => r.key));
  const kept = failed.filter((r) => !listed.has(r.key));
  if (kept.length === 0) return collected;
  const rank = (r: UpdateRow) => KIND_ORDER.indexOf(r.kind);
  // A stable sort: the kept rows follow the collected rows of their kind.
  return [...collected, ...kept].sort((a, b) => rank(a) - rank(b));
}

/** The rows of a run: known keys only, in the order given, rows that restart the launcher last. */
export function runOrder(rows: readonly UpdateRow[], keys: readonly string[]): UpdateRow[] {
  const byKey = new Map(rows.map((r) => [r.key, r]));
  const chosen: UpdateRow[] = [];
  for (const key of keys) {
    const row = byKey.get(key);
    if (row && !chosen.includes(row)) chosen.push(row);
  }
  return [...chosen.filter((r) => !r.restarts), ...chosen.filter((r) => r.restarts)];
}

export function useUpdateList({ updater, onApplied }: UpdateListOptions): UpdateList {
  const [collected, setCollected] = useState<readonly UpdateRow[]>([]);
  /** The rows that failed in the last run, kept until the next run or "Check again". */
  const [failedRows, setFailedRows] = useState<readonly UpdateRow[]>([]);
  const rows = useMemo(() => withFailedRows(collected, failedRows), [collected, failedRows]);
  const [loading, setLoading] = useState(false);
  const [warnings, setWarnings] = useState<readonly string[]>([]);
  const [statuses, setStatuses] = useState<Readonly<Record<string, RunStatus | undefined>>>({});
  const [runKeys, setRunKeys] = useState<readonly string[]>([]);
  const [applying, setApplying] = useState(false);

  const latest = useRef({ updater, onApplied, rows });
  latest.current = { updater, onApplied, rows };
  const collects = useRef(0);
  const running = useRef(false);

  // Only the newest collect replaces the rows, so a slow answer never brings back older rows.
  const refresh = useCallback(async () => {
    const mine = ++collects.current;
    setLoading(true);
    const [core, content, code, tools] = await Promise.allSettled([
      invoke("check_modpack_update"),
      invoke("hub_check_updates"),
      invoke("code_mods_status"),
      invoke("get_tools"),
    ]);
    if (mine !== collects.current) return;
    const built = buildRows(core, content, code, tools, latest.current.updater);
    setCollected(built.rows);
    setWarnings(built.warnings);
    setLoading(false);
  }, []);

  const apply = useCallback(
    async (keys: readonly string[]) => {
      if (running.current) return;
      running.current = true;
      setApplying(true);
      const run = runOrder(latest.current.rows, keys);
      setFailedRows([]);
      setRunKeys(run.map((r) => r.key));
      const succeeded: UpdateRow[] = [];
      for (const row of run) {
        setStatuses((s) => ({ ...s, [row.key]: { state: "running" } }));
        try {
          await row.apply();
          setStatuses((s) => ({ ...s, [row.key]: { state: "done" } }));
          succeeded.push(row);
        } catch (error) {
          setStatuses((s) => ({ ...s, [row.key]: { state: "failed", error: errorText(error) } }));
          setFailedRows((list) => [...list, row]);
        }
      }
      running.current = false;
      setApplying(false);
      if (succeeded.length > 0) latest.current.onApplied(succeeded);
      await refresh();
    },
    [refresh],
  );

  const checkAgain = useCallback(async () => {
    setFailedRows([]);
    await refresh();
  }, [refresh]);

  // A change of the runtime (installed, updated or removed elsewhere on the page) changes what
  // is out of date; a run collects again at its end anyway.
  useEffect(
    () =>
      onRuntimeChanged(() => {
        if (running.current) return;
        refresh().catch((error) => console.error("Failed to collect updates:", error));
      }),
    [refresh],
  );

  // Collect at creation and on each change of the self-updater, so each step of the launcher's
  // own update (such as "available" becoming "downloading") collects again.
  const { status, version, checkError, handleInstall } = updater;
  useEffect(() => {
    refresh().catch((error) => console.error("Failed to collect updates:", error));
  }, [status, version, checkError, handleInstall, refresh]);

  return useMemo(
    () => ({ rows, loading, warnings, statuses, runKeys, applying, refresh, checkAgain, apply }),
    [rows, loading, warnings, statuses, runKeys, applying, refresh, checkAgain, apply],
  );
}
