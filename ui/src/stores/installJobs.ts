// Installs that outlive the view that started them: the official map packs, the first set-up of
// the modding runtime, companion tools and code mods. The store is page-wide (it lives as long as
// the page): a view that comes back while its install runs shows it running, with its latest
// progress, and offers no second one; the outcome of the last run stays until the next run of
// the same job or until a view forgets it. Progress is taken only while the job runs, so a late
// event of a finished run never shows a bar that stops moving.
import { useSyncExternalStore } from "react";
import { errorText, listen, type EventName, type Events } from "../bridge";

export type JobOutcome<R> = { ok: true; value: R } | { ok: false; error: string };

export interface JobState<P = unknown, R = unknown> {
  running: boolean;
  /** What the job is about (a tool or code-mod id), as the starter gave it. */
  subject: string | null;
  /** The latest progress of the running job; none once it ended. */
  progress: P | null;
  /** The outcome of the last run; none while running and until the first run ends. */
  outcome: JobOutcome<R> | null;
}

export interface JobOptions<P> {
  subject?: string | null;
  /** The progress shown until the first event. */
  progress?: P | null;
  /** Keep the last progress after a successful run (a screen that shows the finished bar). */
  keepProgress?: boolean;
  /** The back-end event that reports the job's progress, and which of its payloads are its own. */
  listenTo?: { [E in EventName]: { event: E; accept(payload: Events[E]): P | null } }[EventName];
}

const IDLE: JobState<never, never> = { running: false, subject: null, progress: null, outcome: null };

let jobs: ReadonlyMap<string, JobState> = new Map();
const subscribers = new Set<() => void>();
const finishWatchers = new Set<(key: string, outcome: JobOutcome<unknown>) => void>();
const stops = new Map<string, () => void>();
/** Raised by `resetInstallJobs`: a job of an earlier generation no longer writes. */
let generation = 0;

function publish(key: string, next: JobState | null) {
  const copy = new Map(jobs);
  if (next) copy.set(key, next);
  else copy.delete(key);
  jobs = copy;
  for (const notify of Array.from(subscribers)) notify();
}

/** The state of one job (idle when it never ran or was forgotten). */
export function installJob<P = unknown, R = unknown>(key: string): JobState<P, R> {
  return (jobs.get(key) as JobState<P, R> | undefined) ?? IDLE;
}

/** Whether a job whose key starts with `prefix` runs. */
export function anyInstallJobRunning(prefix: string): boolean {
  for (const [key, job] of jobs) if (key.startsWith(prefix) && job.running) return true;
  return false;
}

/**
 * Starts a job unless one of that key runs (then answers null). The promise answers the
 * outcome; it never rejects.
 */
export function startInstallJob<P, R>(
  key: string,
  run: () => Promise<R>,
  options: JobOptions<P> = {},
): Promise<JobOutcome<R>> | null {
  if (installJob(key).running) return null;
  const mine = generation;
  publish(key, {
    running: true,
    subject: options.subject ?? null,
    progress: options.progress ?? null,
    outcome: null,
  });
  const source = options.listenTo;
  if (source) {
    const accept = source.accept as (payload: unknown) => P | null;
    const stop = listen(source.event, (payload: unknown) => {
      const job = jobs.get(key);
      if (mine !== generation || !job?.running) return;
      const progress = accept(payload);
      if (progress !== null) publish(key, { ...job, progress });
    });
    stops.set(key, stop);
  }
  const finish = (outcome: JobOutcome<R>) => {
    if (mine !== generation) return outcome;
    stops.get(key)?.();
    stops.delete(key);
    const last = installJob<P, R>(key);
    const progress = options.keepProgress && outcome.ok ? last.progress : null;
    publish(key, { running: false, subject: last.subject, progress, outcome });
    for (const watch of Array.from(finishWatchers)) watch(key, outcome);
    return outcome;
  };
  let pending: Promise<R>;
  try {
    pending = run();
  } catch (error) {
    pending = Promise.reject(error);
  }
  return pending.then(
    (value) => finish({ ok: true, value }),
    (error) => finish({ ok: false, error: errorText(error) }),
  );
}

/** Forgets the outcome of a job that does not run. */
export function forgetInstallJob(key: string): void {
  if (jobs.has(key) && !installJob(key).running) publish(key, null);
}

/** Calls `handler` whenever a job ends; answers the function that stops it. */
export function onInstallJobFinished(
  handler: (key: string, outcome: JobOutcome<unknown>) => void,
): () => void {
  finishWatchers.add(handler);
  return () => finishWatchers.delete(handler);
}

function subscribe(notify: () => void) {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

/** Every job, for views that show several; redraws on each change. */
export function useInstallJobs(): ReadonlyMap<string, JobState> {
  return useSyncExternalStore(subscribe, () => jobs);
}

/** One job; redraws on each change of the store. */
export function useInstallJob<P = unknown, R = unknown>(key: string): JobState<P, R> {
  const all = useInstallJobs();
  return (all.get(key) as JobState<P, R> | undefined) ?? IDLE;
}

/** Forgets every job and stops their listeners (between unit tests). */
export function resetInstallJobs(): void {
  generation++;
  for (const stop of stops.values()) stop();
  stops.clear();
  finishWatchers.clear();
  jobs = new Map();
  for (const notify of Array.from(subscribers)) notify();
}
