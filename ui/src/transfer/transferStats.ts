// The transfer sampler (`TransferStats`): turns the back end's "transfer" events and the launcher
// download's own records into per-task rates and a one-minute history. Every caller creates its
// own sampler; it keeps the newest record of each task all the time but samples only while it is
// active, publishing new figures once per 500 ms tick, never once per event, so a view that reads
// it renders at the tick rate however fast the events come.
import { useEffect, useRef, useState } from "react";
import { listen, type TransferEvent } from "../bridge";

export interface TaskTransfer {
  received: number;
  total: number | null;
  written: number;
  /** Smoothed receive rate, bytes per second. */
  rate: number;
}

export interface TransferSample {
  /** Bytes per second received over the sample's interval. */
  net: number;
  /** Bytes per second written over the sample's interval. */
  disk: number;
}

export interface TransferStats {
  tasks: Readonly<Record<string, TaskTransfer>>;
  /** Oldest first, at most `HISTORY_SAMPLES`. */
  history: readonly TransferSample[];
  current: number;
  peak: number;
  diskRate: number;
  received: number;
  written: number;
  /** Milliseconds since activation. */
  elapsed: number;
}

export const TICK_MS = 500;
/** One minute of ticks. */
export const HISTORY_SAMPLES = 120;

export const restingStats: TransferStats = {
  tasks: {},
  history: [],
  current: 0,
  peak: 0,
  diskRate: 0,
  received: 0,
  written: 0,
  elapsed: 0,
};

// ---- the local feed: transfers the page itself runs (the launcher download) ---------------------

const localListeners = new Set<(record: TransferEvent) => void>();

/** Hands a record to every sampler, beside the back end's "transfer" events. */
export function pushLocalTransfer(record: TransferEvent): void {
  for (const listener of Array.from(localListeners)) listener(record);
}

function listenLocal(listener: (record: TransferEvent) => void): () => void {
  localListeners.add(listener);
  return () => {
    localListeners.delete(listener);
  };
}

// ---- the sampler's arithmetic, without timers ----------------------------------------------------

const mean = (a: number, b: number | undefined) => (b === undefined ? a : (a + b) / 2);

export class TransferSampler {
  private records = new Map<string, TransferEvent>();
  private previous = new Map<string, { received: number; rate: number }>();
  private previousReceived = 0;
  private previousWritten = 0;
  private lastTick = 0;
  private start = 0;
  stats: TransferStats = restingStats;

  /** Keeps a task's newest record; anything that is not a record is ignored. */
  take(record: TransferEvent): void {
    if (!record || typeof record.task !== "string") return;
    this.records.set(record.task, record);
  }

  /** Forgets every record and figure; sampling starts from `now` (milliseconds). */
  activate(now: number): void {
    this.records.clear();
    this.previous.clear();
    this.previousReceived = 0;
    this.previousWritten = 0;
    this.start = now;
    this.lastTick = now;
    this.stats = restingStats;
  }

  /** One sample at `now`; false (and nothing changes) when no time has passed since the last. */
  tick(now: number): boolean {
    const dt = (now - this.lastTick) / 1000;
    if (!(dt > 0)) return false;
    this.lastTick = now;
    const tasks: Record<string, TaskTransfer> = {};
    let received = 0;
    let written = 0;
    for (const [task, record] of this.records) {
      const got = num(record.received);
      const before = this.previous.get(task);
      const instant = Math.max(0, got - (before?.received ?? 0)) / dt;
      const rate = before ? before.rate * 0.75 + instant * 0.25 : instant;
      this.previous.set(task, { received: got, rate });
      tasks[task] = {
        received: got,
        total: record.total === null || record.total === undefined ? null : num(record.total),
        written: num(record.written),
        rate,
      };
      received += got;
      written += num(record.written);
    }
    const net = Math.max(0, received - this.previousReceived) / dt;
    const disk = Math.max(0, written - this.previousWritten) / dt;
    this.previousReceived = received;
    this.previousWritten = written;
    const history = [...this.stats.history, { net, disk }].slice(-HISTORY_SAMPLES);
    const last = history[history.length - 1];
    const before = history[history.length - 2];
    const current = mean(last.net, before?.net);
    this.stats = {
      tasks,
      history,
      current,
      peak: Math.max(this.stats.peak, current),
      diskRate: mean(last.disk, before?.disk),
      received,
      written,
      elapsed: now - this.start,
    };
    return true;
  }

  /** Sampling stops: the present rates drop to 0, the totals and history stay. */
  deactivate(): void {
    this.stats = { ...this.stats, current: 0, diskRate: 0 };
  }
}

function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/**
 * A sampler for the calling component: listens for its whole life, samples while `active`.
 * The answer changes only on ticks and on (de)activation.
 */
export function useTransferStats(active: boolean): TransferStats {
  const sampler = useRef<TransferSampler | null>(null);
  if (!sampler.current) sampler.current = new TransferSampler();
  const [stats, setStats] = useState<TransferStats>(restingStats);

  useEffect(() => {
    const s = sampler.current!;
    const take = (record: TransferEvent) => s.take(record);
    const stopEvents = listen("transfer", take);
    const stopLocal = listenLocal(take);
    return () => {
      stopEvents();
      stopLocal();
    };
  }, []);

  useEffect(() => {
    const s = sampler.current!;
    if (!active) {
      if (s.stats !== restingStats) {
        s.deactivate();
        setStats(s.stats);
      }
      return;
    }
    s.activate(Date.now());
    setStats(s.stats);
    const timer = setInterval(() => {
      if (s.tick(Date.now())) setStats(s.stats);
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [active]);

  return stats;
}
