// The launch guard (`LaunchGuard`): every start of the game from the page goes through `run`. A
// run brings back mods an earlier launch set aside, runs the pre-play checks and the file check
// together, and when anything is out of date, damaged or foreign asks the player in the
// "Before you play" dialog; chosen steps then run one at a time and the files are checked again
// before the game starts. Update mode (`update` true) first waits for the game to close and
// applies updates without asking. A newer request or a cancel makes a run stale: it stops at its
// next stop point and never changes the dialog again.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import {
  errorText,
  invoke,
  listen,
  type DamagedItem,
  type PreflightItem,
  type PreflightReport,
} from "../bridge";
import { plural } from "../format";
import { changingRuntime } from "../runtimeEvents";
import { installHubRelease, installedButNotMirrored } from "../stores/hubInstall";
import { mergeCheckRow, type CheckEntry } from "./checkList";

export interface LaunchRequest {
  /** The caller's launch step; it may fail. */
  launch(): Promise<unknown>;
  /** Update mode: wait for the game to close, apply updates, then launch. */
  update?: boolean;
}

export interface LaunchGuard {
  /**
   * True once the launch step has run; false when the run was cancelled or replaced by a newer
   * request; rejects with the launch step's error.
   */
  run(request: LaunchRequest): Promise<boolean>;
}

/** One action of the applying phase; `key` is also the task id of its "transfer" events. */
export interface GuardStep {
  key: string;
  label: string;
  run(): Promise<unknown>;
}

/** "warn": the step installed, but a later part of it failed (its text says which). */
export type StepState = "pending" | "running" | "done" | "warn" | "failed";

export type GuardPhase =
  | { name: "waiting-game" }
  | { name: "checking" }
  | { name: "review"; report: PreflightReport; problems: DamagedItem[] }
  | {
      name: "applying";
      steps: GuardStep[];
      states: Record<string, StepState>;
      errors: Record<string, string>;
    }
  | { name: "rechecking" }
  | { name: "recheck-failed"; problems: DamagedItem[] }
  | { name: "launching" }
  | { name: "error"; message: string };

/** What the dialog reads and does. */
export interface GuardDialog {
  phase: GuardPhase | null;
  checks: readonly CheckEntry[];
  setAside: boolean;
  setSetAside(value: boolean): void;
  /** "Update and launch" (true) or "Launch without updating" / "Launch" (false). */
  choose(update: boolean): void;
  launchAnyway(): void;
  cancel(): void;
}

export const SET_ASIDE_STEP = "set-aside";
/** Update mode asks whether the game still runs this often. */
export const GAME_POLL_MS = 2000;

const GuardContext = createContext<LaunchGuard | null>(null);
const DialogContext = createContext<GuardDialog | null>(null);

/** The damaged installs that no update item covers (an item of the same kind and id). */
export function uncoveredProblems(items: readonly PreflightItem[], damaged: readonly DamagedItem[]) {
  return damaged.filter((d) => !items.some((i) => i.kind === d.kind && i.id === d.id));
}

function installByKind(kind: string, id: string, releaseId: string | null, task: string) {
  switch (kind) {
    case "core":
      return changingRuntime(() => invoke("install_modpack", { task }));
    case "code":
      return invoke("code_mods_install", { id, task });
    case "content":
      return installHubRelease(id, releaseId, task);
    default:
      return Promise.reject(`Cannot install ${kind} items`);
  }
}

export function updateStep(item: PreflightItem): GuardStep {
  const key = `update:${item.kind}:${item.id}`;
  const label = item.repair
    ? `Repair ${item.name} (v${item.latest})`
    : `Update ${item.name} ${item.installed ? `${item.installed} ` : ""}→ ${item.latest}`;
  return { key, label, run: () => installByKind(item.kind, item.id, item.release_id, key) };
}

export function repairStep(item: DamagedItem): GuardStep {
  const key = `repair:${item.kind}:${item.id}`;
  return {
    key,
    label: `Reinstall ${item.name}`,
    run: () => installByKind(item.kind, item.id, item.release_id, key),
  };
}

/**
 * The steps of "Update and launch": the repairs first, so that an update's mirror into the game
 * folder does not fail on another mod's damaged files, then the updates.
 */
export function chosenSteps(
  items: readonly PreflightItem[],
  problems: readonly DamagedItem[],
): GuardStep[] {
  return [...problems.map(repairStep), ...items.map(updateStep)];
}

export function setAsideStep(count: number): GuardStep {
  return {
    key: SET_ASIDE_STEP,
    label: `Move ${count} unsupported ${plural(count, "mod")} aside`,
    run: async () => {
      const result = await invoke("unsupported_set_aside");
      const failed = result?.failed ?? [];
      if (failed.length > 0) {
        throw `${failed.length} ${plural(failed.length, "file")} could not be moved (is the game running?): ${failed[0]}`;
      }
    },
  };
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

interface Pending {
  request: LaunchRequest;
  resolve(value: boolean): void;
  reject(error: unknown): void;
}

export function LaunchGuardProvider({
  onApplied,
  children,
}: {
  /** Called after the guard has applied updates. */
  onApplied(): void;
  children: ReactNode;
}) {
  const [phase, setPhaseState] = useState<GuardPhase | null>(null);
  const [checks, setChecks] = useState<readonly CheckEntry[]>([]);
  const [setAside, setSetAsideState] = useState(true);

  const counter = useRef(0);
  const pending = useRef<Pending | null>(null);
  const setAsideRef = useRef(true);
  const review = useRef<{ run: number; report: PreflightReport; problems: DamagedItem[] } | null>(
    null,
  );
  const appliedRef = useRef(onApplied);
  appliedRef.current = onApplied;

  // The check list takes every row of the page's life; a check or recheck empties it first.
  useEffect(
    () => listen("preflight-progress", (row) => setChecks((list) => mergeCheckRow(list, row))),
    [],
  );

  const setSetAside = useCallback((value: boolean) => {
    setAsideRef.current = value;
    setSetAsideState(value);
  }, []);

  const engine = useMemo(() => {
    const current = (run: number) => counter.current === run;
    /** Changes the phase only for the current run. */
    const show = (run: number, next: GuardPhase | null) => {
      if (current(run)) setPhaseState(next);
    };

    const launch = async (run: number) => {
      const request = pending.current;
      if (!request) return;
      pending.current = null;
      show(run, { name: "launching" });
      try {
        await request.request.launch();
      } catch (error) {
        request.reject(error);
        show(run, { name: "error", message: errorText(error) });
        return;
      }
      request.resolve(true);
      show(run, null);
    };

    const apply = async (run: number, steps: GuardStep[]) => {
      if (steps.length === 0) return launch(run);
      const states: Record<string, StepState> = {};
      const errors: Record<string, string> = {};
      for (const s of steps) states[s.key] = "pending";
      const publish = () => show(run, { name: "applying", steps, states: { ...states }, errors: { ...errors } });
      publish();
      let updated = false;
      let failed = false;
      for (const step of steps) {
        // A superseded run starts no further steps; a running one is not interrupted.
        if (!current(run)) break;
        states[step.key] = "running";
        publish();
        try {
          await step.run();
          states[step.key] = "done";
          if (step.key !== SET_ASIDE_STEP) updated = true;
        } catch (error) {
          const text = errorText(error);
          // Installed, but the game folder was not brought up to date: the update is in place,
          // and the player decides how to go on, as after a failure.
          const landed = installedButNotMirrored(text);
          states[step.key] = landed ? "warn" : "failed";
          errors[step.key] = text;
          if (landed) updated = true;
          failed = true;
        }
        publish();
      }
      if (updated) appliedRef.current();
      if (failed || !current(run)) return;
      if (updated) {
        setChecks([]);
        show(run, { name: "rechecking" });
        const damaged = await invoke("preflight_verify").catch(() => [] as DamagedItem[]);
        if (!current(run)) return;
        if (damaged.length > 0) {
          show(run, { name: "recheck-failed", problems: damaged });
          return;
        }
      }
      return launch(run);
    };

    const drive = async (run: number, request: LaunchRequest) => {
      const running = () => invoke("game_is_running").catch(() => false);
      if (request.update) {
        show(run, { name: "waiting-game" });
        while ((await running()) && current(run)) await wait(GAME_POLL_MS);
      } else if (await running()) {
        if (current(run)) await launch(run);
        return;
      }
      if (!current(run)) return;
      setChecks([]);
      show(run, { name: "checking" });
      await invoke("unsupported_restore").catch(() => null);
      const [report, damaged] = await Promise.all([
        invoke("preflight_check").catch(
          (error): PreflightReport => ({
            checked_at: 0,
            items: [],
            unreachable: [errorText(error)],
            unsupported: [],
          }),
        ),
        invoke("preflight_verify").catch(() => [] as DamagedItem[]),
      ]);
      if (!current(run)) return;
      const problems = uncoveredProblems(report.items, damaged);
      if (report.items.length === 0 && problems.length === 0 && report.unsupported.length === 0) {
        return launch(run);
      }
      if (request.update && report.unsupported.length === 0) {
        return apply(run, chosenSteps(report.items, problems));
      }
      review.current = { run, report, problems };
      show(run, { name: "review", report, problems });
    };

    const guard: LaunchGuard = {
      run(request) {
        pending.current?.resolve(false);
        const run = ++counter.current;
        const answer = new Promise<boolean>((resolve, reject) => {
          pending.current = { request, resolve, reject };
        });
        setSetAside(true);
        drive(run, request).catch((error) => {
          console.error("The launch guard stopped:", error);
          show(run, { name: "error", message: errorText(error) });
        });
        return answer;
      },
    };

    const choose = (update: boolean) => {
      const r = review.current;
      if (!r || !current(r.run)) return;
      review.current = null;
      const steps: GuardStep[] = update ? chosenSteps(r.report.items, r.problems) : [];
      if (setAsideRef.current && r.report.unsupported.length > 0) {
        steps.push(setAsideStep(r.report.unsupported.length));
      }
      void apply(r.run, steps);
    };

    const cancel = () => {
      counter.current++;
      review.current = null;
      pending.current?.resolve(false);
      pending.current = null;
      setPhaseState(null);
    };

    const launchAnyway = () => void launch(counter.current);

    return { guard, choose, cancel, launchAnyway };
  }, [setSetAside]);

  const dialog = useMemo<GuardDialog>(
    () => ({
      phase,
      checks,
      setAside,
      setSetAside,
      choose: engine.choose,
      launchAnyway: engine.launchAnyway,
      cancel: engine.cancel,
    }),
    [phase, checks, setAside, setSetAside, engine],
  );

  return (
    <GuardContext.Provider value={engine.guard}>
      <DialogContext.Provider value={dialog}>{children}</DialogContext.Provider>
    </GuardContext.Provider>
  );
}

export function useLaunchGuard(): LaunchGuard {
  const guard = useContext(GuardContext);
  if (!guard) throw new Error("useLaunchGuard must be used inside a <LaunchGuardProvider>");
  return guard;
}

/** The dialog's state and actions (the launch guard's overlay). */
export function useGuardDialog(): GuardDialog {
  const dialog = useContext(DialogContext);
  if (!dialog) throw new Error("useGuardDialog must be used inside a <LaunchGuardProvider>");
  return dialog;
}
