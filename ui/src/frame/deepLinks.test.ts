import { describe, expect, it, vi } from "vitest";
import type { LinkAction } from "../bridge";
import { startDeepLinks, type LinkDeps } from "./deepLinks";
import type { FrameAction } from "./state";

// A back end that hands each pending action out once, like `take_pending_link`.
function backEnd(getMap: LinkDeps["getMap"] = () => Promise.reject("Not found")) {
  let pending: LinkAction | null = null;
  let fire: (() => void) | null = null;
  const actions: FrameAction[] = [];
  const deps: LinkDeps = {
    takePendingLink: vi.fn(async () => {
      const taken = pending;
      pending = null;
      return taken;
    }),
    onLinkEvent: (handler) => {
      fire = handler;
      return () => {
        fire = null;
      };
    },
    getMap,
    dispatch: (action) => actions.push(action),
  };
  return {
    deps,
    actions,
    link(action: LinkAction) {
      pending = action;
    },
    event: () => fire?.(),
    get listening() {
      return fire !== null;
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("taking deep links", () => {
  it("takes a link that waited for the page at start", async () => {
    const b = backEnd();
    b.link({ kind: "join", lobby: "Lobby-7" });
    startDeepLinks(b.deps);
    await settle();
    expect(b.actions).toEqual([
      { type: "link", action: { kind: "join", lobby: "Lobby-7" }, seq: 1 },
    ]);
  });

  it("two events for one link lead to one action", async () => {
    const b = backEnd();
    startDeepLinks(b.deps);
    await settle();
    b.link({ kind: "mod", slug: "my-mod" });
    b.event();
    b.event();
    await settle();
    expect(b.deps.takePendingLink).toHaveBeenCalledTimes(3);
    expect(b.actions).toHaveLength(1);
  });

  it("a failed take and an answer that is no action are ignored", async () => {
    const b = backEnd();
    b.deps.takePendingLink = vi
      .fn()
      .mockRejectedValueOnce("boom")
      .mockResolvedValueOnce({ kind: "teleport" });
    startDeepLinks(b.deps);
    b.event();
    await settle();
    expect(b.actions).toEqual([]);
  });

  it("a map link asks the hub for the map and opens its mod page", async () => {
    const getMap = vi.fn(async (code: string) => ({ slug: `map-${code.toLowerCase()}` }));
    const b = backEnd(getMap);
    b.link({ kind: "map", code: "B30" });
    startDeepLinks(b.deps);
    await settle();
    expect(getMap).toHaveBeenCalledWith("B30");
    expect(b.actions).toEqual([
      { type: "link", action: { kind: "map", code: "B30" }, seq: 1 },
      { type: "mapFound", seq: 1, slug: "map-b30" },
    ]);
  });

  it("a map the hub does not know leaves only the maps tab", async () => {
    const b = backEnd();
    b.link({ kind: "map", code: "ZZZ" });
    startDeepLinks(b.deps);
    await settle();
    expect(b.actions.map((a) => a.type)).toEqual(["link"]);
  });

  it("stopping ends the subscription but still acts on a link already taken", async () => {
    let answer: (action: LinkAction | null) => void = () => {};
    const b = backEnd();
    b.deps.takePendingLink = () => new Promise((resolve) => (answer = resolve));
    const stop = startDeepLinks(b.deps);
    stop();
    expect(b.listening).toBe(false);
    answer({ kind: "update" });
    await settle();
    expect(b.actions).toEqual([{ type: "link", action: { kind: "update" }, seq: 1 }]);
  });
});
