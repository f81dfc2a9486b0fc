import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { chartTop, TransferPanel } from "./TransferPanel";
import { restingStats, type TransferStats } from "./transferStats";

const MIB = 1024 * 1024;

afterEach(cleanup);

describe("the transfer panel", () => {
  it.each([
    [[], 1.1 * 1024],
    [[{ net: 0.5 * MIB, disk: 0 }], 0.55 * MIB],
    [[{ net: 2 * MIB, disk: 3 * MIB }], 3.3 * MIB],
    [[{ net: 30 * 1024, disk: 0 }, { net: 10, disk: 0 }], 33 * 1024],
  ])("the chart's top for %j is %d", (history, top) => {
    expect(chartTop(history)).toBeCloseTo(top);
  });

  it("a slow download of 30 KB/s fills the chart, not a flat line on its base", () => {
    const stats: TransferStats = {
      ...restingStats,
      history: [{ net: 30 * 1024, disk: 0 }, { net: 15 * 1024, disk: 0 }],
      current: 15 * 1024,
    };
    render(<TransferPanel stats={stats} applying runKeys={["a"]} statuses={{ a: { state: "running" } }} />);
    const bars = Array.from(document.querySelectorAll(".transfer-chart rect"));
    const heights = bars.map((bar) => Number(bar.getAttribute("height")));
    expect(Math.max(...heights)).toBeGreaterThan(80);
  });

  it("waits for the first bytes with an empty history", () => {
    render(<TransferPanel stats={restingStats} applying runKeys={["a"]} statuses={{ a: { state: "running" } }} />);
    expect(screen.getByText("Waiting for the first bytes…")).toBeTruthy();
    expect(screen.getByText("Updating 1 of 1 · 0%")).toBeTruthy();
    expect(screen.getByText("0:00 elapsed")).toBeTruthy();
  });

  it("draws a short history at the right edge with its disk line, and a failed run in amber", () => {
    const stats: TransferStats = {
      ...restingStats,
      history: [
        { net: MIB, disk: 0 },
        { net: 2 * MIB, disk: MIB },
      ],
      current: 1.5 * MIB,
      peak: 2 * MIB,
      diskRate: 0.5 * MIB,
      received: 3 * MIB,
      elapsed: 65_000,
    };
    const { container } = render(
      <TransferPanel
        stats={stats}
        applying={false}
        runKeys={["a", "b"]}
        statuses={{ a: { state: "done" }, b: { state: "failed", error: "Disk full" } }}
      />,
    );
    const bars = Array.from(container.querySelectorAll("rect.transfer-bar"));
    expect(bars.map((b) => Number(b.getAttribute("x")).toFixed(2))).toEqual(["118.12", "119.12"]);
    expect(container.querySelector("polyline.transfer-disk")).not.toBeNull();
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe(
      "Download speed over the last minute, now 1.5 MB/s",
    );
    expect(screen.getByText("Finished with errors")).toBeTruthy();
    expect(screen.getByText("1 of 2 updated")).toBeTruthy();
    expect(screen.getByText("1:05 total")).toBeTruthy();
    expect(Array.from(container.querySelectorAll("dd")).map((d) => d.textContent)).toEqual([
      "1.5 MB/s",
      "2.0 MB/s",
      "3.0 MB",
      "512 KB/s",
    ]);
    expect(container.querySelector(".transfer-run-fill")!.className).toContain("transfer-run-failed");
  });
});
