import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import {
  HISTORY_SAMPLES,
  pushLocalTransfer,
  TransferSampler,
  useTransferStats,
  type TransferStats,
} from "./transferStats";

const rec = (task: string, received: number, written = 0, total: number | null = null) => ({
  task,
  received,
  total,
  written,
});

describe("the sampler's arithmetic", () => {
  it("sums the newest record of every task and smooths each task's rate", () => {
    const s = new TransferSampler();
    s.activate(0);
    s.take(rec("a", 100));
    s.take(rec("a", 1000, 500, 4000)); // replaces the first
    s.take(rec("b", 3000, 1000));
    expect(s.tick(500)).toBe(true);
    expect(s.stats.received).toBe(4000);
    expect(s.stats.written).toBe(1500);
    expect(s.stats.tasks.a).toEqual({ received: 1000, total: 4000, written: 500, rate: 2000 });
    expect(s.stats.history).toEqual([{ net: 8000, disk: 3000 }]);
    expect(s.stats.current).toBe(8000);

    s.take(rec("a", 2000, 500, 4000));
    s.tick(1000);
    // instantaneous 2000 B/s; 2000 × 0.75 + 2000 × 0.25
    expect(s.stats.tasks.a.rate).toBe(2000);
    // b sent nothing this tick: 6000 × 0.75 + 0 × 0.25
    expect(s.stats.tasks.b.rate).toBe(4500);
    expect(s.stats.history[1]).toEqual({ net: 2000, disk: 0 });
    expect(s.stats.current).toBe(5000);
    expect(s.stats.peak).toBe(8000);
    expect(s.stats.diskRate).toBe(1500);
    expect(s.stats.elapsed).toBe(1000);
  });

  it("skips a tick without elapsed time and never counts a shrinking total as negative", () => {
    const s = new TransferSampler();
    s.activate(1000);
    s.take(rec("a", 5000));
    expect(s.tick(1000)).toBe(false);
    expect(s.tick(900)).toBe(false);
    expect(s.stats.history).toEqual([]);
    s.tick(1500);
    s.take(rec("a", 1000)); // a retried download starts over
    s.tick(2000);
    expect(s.stats.history[1].net).toBe(0);
    expect(s.stats.tasks.a.rate).toBeGreaterThanOrEqual(0);
  });

  it("keeps one minute of samples", () => {
    const s = new TransferSampler();
    s.activate(0);
    for (let i = 1; i <= HISTORY_SAMPLES + 5; i++) {
      s.take(rec("a", i * 500));
      s.tick(i * 500);
    }
    expect(s.stats.history).toHaveLength(HISTORY_SAMPLES);
    expect(s.stats.history.every((h) => h.net === 1000)).toBe(true);
  });

  it("activation forgets earlier records: the first tick counts a task from 0", () => {
    const s = new TransferSampler();
    s.take(rec("a", 9000));
    s.activate(0);
    s.tick(500);
    expect(s.stats.received).toBe(0);
    expect(s.stats.tasks).toEqual({});
    s.take(rec("a", 10_000));
    s.tick(1000);
    expect(s.stats.history[1].net).toBe(20_000);
  });

  it("deactivation zeroes the present rates and keeps totals, peak and history", () => {
    const s = new TransferSampler();
    s.activate(0);
    s.take(rec("a", 1000, 1000));
    s.tick(500);
    s.deactivate();
    expect(s.stats).toMatchObject({ current: 0, diskRate: 0, peak: 2000, received: 1000 });
    expect(s.stats.history).toHaveLength(1);
  });
});

describe("useTransferStats", () => {
  let fake: FakeShell;
  let seen: TransferStats[];

  function Probe({ active }: { active: boolean }) {
    seen.push(useTransferStats(active));
    return null;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    fake = installFakeShell();
    seen = [];
  });

  afterEach(() => {
    cleanup();
    fake.uninstall();
    vi.useRealTimers();
  });

  it("publishes on ticks, not per event, from both the back end and the local feed", async () => {
    const view = render(<Probe active={false} />);
    fake.emit("transfer", rec("old", 50_000));
    view.rerender(<Probe active />);
    const renders = seen.length;
    await act(async () => {
      for (let i = 1; i <= 100; i++) fake.emit("transfer", rec("hub", i * 100));
      pushLocalTransfer(rec("launcher", 5000, 0, 10_000));
    });
    expect(seen.length).toBe(renders);
    await act(async () => vi.advanceTimersByTime(500));
    expect(seen.length).toBe(renders + 1);
    const last = seen[seen.length - 1];
    expect(last.received).toBe(15_000);
    expect(Object.keys(last.tasks).sort()).toEqual(["hub", "launcher"]);

    view.rerender(<Probe active={false} />);
    const after = seen[seen.length - 1];
    expect(after.current).toBe(0);
    expect(after.received).toBe(15_000);
    await act(async () => vi.advanceTimersByTime(2000));
    expect(seen[seen.length - 1]).toBe(after);
  });

  it("drops its subscriptions when it leaves", () => {
    const view = render(<Probe active />);
    expect(fake.listenerCount("transfer")).toBe(1);
    view.unmount();
    expect(fake.listenerCount("transfer")).toBe(0);
  });
});
