// How often the Updates view renders while many downloads report at once: ten tasks each send
// 100 "transfer" events a second for ten (simulated) seconds while a run applies ten tool rows.
// The view draws from its sampler's 500 ms ticks, so it should render about once per tick. The
// reference in the same run is a plain listener that keeps every record in component state and
// so renders once per event. Printed: renders, ticks, renders per tick, events per render, and
// the wall time to deliver the events, for both.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Profiler, useEffect, useState } from "react";
import { afterEach, expect, test, vi } from "vitest";
import { listen, type TransferEvent } from "../src/bridge";
import { installFakeShell } from "../src/test/fakeShell";
import { toolInfo } from "../src/test/records";
import { renderInFrame } from "../src/test/renderInFrame";
import { UpdatesView } from "../src/views/UpdatesView";

const TASKS = 10;
const EVENTS_PER_SECOND = 100;
const SECONDS = 10;
const STEP_MS = 1000 / EVENTS_PER_SECOND;
const TICK_MS = 500;

function figure(name: string, value: number | string) {
  process.stdout.write(`figure ${name} ${typeof value === "number" ? value.toFixed(2) : value}\n`);
}

/** Only the timers and the date are simulated; `performance.now` keeps the real time. */
const FAKED = { toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] } as const;

/**
 * Sends the events of every task, each one on its own as the window delivers them, moving the
 * clock between steps; answers the real milliseconds it took.
 */
async function stream(emit: (event: string, payload: unknown) => void, tasks: string[]) {
  const started = performance.now();
  for (let step = 1; step <= SECONDS * EVENTS_PER_SECOND; step++) {
    for (const task of tasks) {
      await act(async () => {
        emit("transfer", { task, received: step * 4096, total: null, written: step * 2048 });
      });
    }
    await act(async () => {
      vi.advanceTimersByTime(STEP_MS);
    });
  }
  return performance.now() - started;
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

test("the Updates view renders once per tick, not once per event", async () => {
  vi.useFakeTimers(FAKED);
  const tools = Array.from({ length: TASKS }, (_, i) =>
    toolInfo({ id: `tool-${i}`, name: `Tool ${i}`, installed_version: "1.0.0", update_available: true }),
  );
  const fake = installFakeShell({
    check_modpack_update: () => Promise.reject("offline"),
    hub_check_updates: () => [],
    code_mods_status: () => Promise.reject("offline"),
    get_tools: () => tools,
    // Every install stays on its way for the whole measurement.
    install_tool: () => new Promise<null>(() => {}),
  });

  let renders = 0;
  const Counted = () => (
    <Profiler id="updates" onRender={() => renders++}>
      <UpdatesView_ />
    </Profiler>
  );
  const UpdatesView_ = UpdatesView!;
  renderInFrame(Counted, { at: "updates" });
  await act(async () => {});
  await act(async () => fireEvent.click(screen.getByRole("button", { name: `Update all (${TASKS})` })));
  renders = 0;

  const wall = await stream(fake.emit, tools.map((t) => `tool:${t.id}`));
  const ticks = (SECONDS * 1000) / TICK_MS;
  const events = TASKS * EVENTS_PER_SECOND * SECONDS;
  figure("view-events", events);
  figure("view-ticks", ticks);
  figure("view-renders", renders);
  figure("view-renders-per-tick", renders / ticks);
  figure("view-events-per-render", events / Math.max(1, renders));
  figure("view-wall-ms", wall);
  expect(renders / ticks).toBeLessThanOrEqual(1.1);
  fake.uninstall();
});

test("reference: a listener that keeps every record in state", async () => {
  vi.useFakeTimers(FAKED);
  const fake = installFakeShell();
  let renders = 0;
  function PerEvent() {
    const [records, setRecords] = useState<Record<string, TransferEvent>>({});
    useEffect(() => listen("transfer", (r) => setRecords((all) => ({ ...all, [r.task]: r }))), []);
    const total = Object.values(records).reduce((sum, r) => sum + r.received, 0);
    return <p>{total}</p>;
  }
  render(
    <Profiler id="reference" onRender={() => renders++}>
      <PerEvent />
    </Profiler>,
  );
  renders = 0;
  const wall = await stream(fake.emit, Array.from({ length: TASKS }, (_, i) => `task-${i}`));
  const ticks = (SECONDS * 1000) / TICK_MS;
  figure("reference-renders", renders);
  figure("reference-renders-per-tick", renders / ticks);
  figure("reference-wall-ms", wall);
  fake.uninstall();
});
