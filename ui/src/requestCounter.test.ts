import { describe, expect, it } from "vitest";
import { createRequestCounter } from "./requestCounter";

describe("the request counter", () => {
  it("keeps only the newest request's answer, whatever order the answers come in", async () => {
    const counter = createRequestCounter();
    let shown: string | null = null;
    const answers: Record<string, (value: string) => void> = {};
    const load = (query: string) => {
      const request = counter.next();
      return new Promise<string>((resolve) => (answers[query] = resolve)).then((value) => {
        if (counter.isLatest(request)) shown = value;
      });
    };
    const first = load("page 1");
    const second = load("sorted");
    answers["sorted"]("sorted results");
    answers["page 1"]("page 1 results");
    await Promise.all([first, second]);
    expect(shown).toBe("sorted results");

    const third = load("again");
    counter.invalidate();
    answers["again"]("stale");
    await third;
    expect(shown).toBe("sorted results");
  });
});
