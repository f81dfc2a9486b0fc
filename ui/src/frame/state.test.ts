import { describe, expect, it } from "vitest";
import { frameReducer, initialFrameState, type FrameAction, type FrameState } from "./state";

const run = (actions: FrameAction[], from: FrameState = initialFrameState) =>
  actions.reduce(frameReducer, from);

// A user page over a mod page, reached from Browse Hub's maps tab.
const deep = run([
  { type: "chooseView", view: "browse" },
  { type: "setBrowseTab", tab: "maps" },
  { type: "openMod", slug: "blood-gulch" },
  { type: "openUser", id: "u1" },
]);

describe("navigation", () => {
  it("shows the user page over the mod page, and each back step uncovers the one under it", () => {
    expect(deep).toMatchObject({ view: "browse", openMod: "blood-gulch", openUser: "u1" });
    const back = frameReducer(deep, { type: "closeUser" });
    expect(back).toMatchObject({ openMod: "blood-gulch", openUser: null });
    expect(frameReducer(back, { type: "closeMod" })).toMatchObject({
      view: "browse",
      openMod: null,
    });
  });

  it("choosing a view closes both pages and keeps the browse tab for the trip back", () => {
    const mods = frameReducer(deep, { type: "chooseView", view: "mods" });
    expect(mods).toMatchObject({ view: "mods", openMod: null, openUser: null, browseTab: "maps" });
    expect(frameReducer(mods, { type: "chooseView", view: "browse" }).browseTab).toBe("maps");
  });

  it("opening a mod from a user page closes the user page", () => {
    expect(frameReducer(deep, { type: "openMod", slug: "other" })).toMatchObject({
      openMod: "other",
      openUser: null,
    });
  });
});

describe("deep links", () => {
  it.each<[string, FrameAction, Partial<FrameState>]>([
    [
      "mod",
      { type: "link", action: { kind: "mod", slug: "my-mod" }, seq: 1 },
      { view: "browse", openMod: "my-mod", browseTab: "maps", mapLookup: null },
    ],
    [
      "map",
      { type: "link", action: { kind: "map", code: "B30" }, seq: 1 },
      { view: "browse", browseTab: "maps", openMod: null, mapLookup: 1 },
    ],
    [
      "join",
      { type: "link", action: { kind: "join", lobby: "Lobby-7" }, seq: 1 },
      { view: "multiplayer", openMod: null, pendingLobby: "Lobby-7" },
    ],
    [
      "update",
      { type: "link", action: { kind: "update" }, seq: 1 },
      { view: "updates", openMod: null, updateRequest: 1 },
    ],
  ])("a %s link first closes an open user page", (_, link, expected) => {
    expect(frameReducer(deep, link)).toMatchObject({ ...expected, openUser: null });
  });

  it("each update link raises the request once more", () => {
    const link: FrameAction = { type: "link", action: { kind: "update" }, seq: 1 };
    expect(run([link, link, link]).updateRequest).toBe(3);
  });

  it("the map's mod page opens only while that link's lookup is still the newest step", () => {
    const map: FrameAction = { type: "link", action: { kind: "map", code: "B30" }, seq: 4 };
    const found: FrameAction = { type: "mapFound", seq: 4, slug: "blood-gulch" };
    expect(run([map, found])).toMatchObject({ openMod: "blood-gulch", mapLookup: null });
    // The player moved on, or a newer link came, before the hub answered.
    expect(run([map, { type: "chooseView", view: "tools" }, found]).openMod).toBeNull();
    expect(
      run([map, { type: "link", action: { kind: "map", code: "C40" }, seq: 5 }, found]).openMod,
    ).toBeNull();
    // A tab change within Browse Hub is no navigation away.
    expect(run([map, { type: "setBrowseTab", tab: "maps" }, found]).openMod).toBe("blood-gulch");
  });
});
