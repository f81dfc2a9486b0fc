import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { heldRoute, ok } from "../../test/fakeHubApi";
import { hubUser, mountHubPage } from "../../test/hubPage";
import { Gallery, MediaViewer, swipeStep, type MediaItem } from "./Gallery";

let uninstall: (() => void) | null = null;
afterEach(() => {
  cleanup();
  uninstall?.();
  uninstall = null;
});

const item = (id: string, overrides: Partial<MediaItem> = {}): MediaItem => ({
  id,
  url: `https://img.invalid/${id}.png`,
  alt_text: `shot ${id}`,
  kind: "image",
  view_count: 5,
  status: "approved",
  uploader: "ana",
  uploader_id: "u-ana",
  ...overrides,
});

function Harness({ items, start = 0 }: { items: MediaItem[]; start?: number }) {
  const [index, setIndex] = useState<number | null>(start);
  return (
    <>
      <button type="button">opener</button>
      {index !== null && <MediaViewer items={items} index={index} onIndex={setIndex} onClose={() => setIndex(null)} />}
    </>
  );
}

const dialog = () => screen.queryByRole("dialog");
const shown = () => dialog()?.getAttribute("aria-label");

describe("media viewer", () => {
  it.each([
    { keys: ["ArrowRight"], at: "shot b" },
    { keys: ["ArrowRight", "ArrowRight", "ArrowRight"], at: "shot a" },
    { keys: ["ArrowLeft"], at: "shot c" },
    { keys: ["Escape"], at: undefined },
  ])("keys $keys from the first of three show $at", ({ keys, at }) => {
    render(<Harness items={[item("a"), item("b"), item("c")]} />);
    for (const key of keys) fireEvent.keyDown(document, { key });
    expect(shown()).toBe(at);
  });

  it.each([
    { dx: -61, dy: 0, at: "shot b" },
    { dx: 61, dy: 10, at: "shot c" },
    { dx: -60, dy: 0, at: "shot a" },
    { dx: -80, dy: 90, at: "shot a" },
  ])("a swipe of $dx, $dy from the first of three shows $at", ({ dx, dy, at }) => {
    render(<Harness items={[item("a"), item("b"), item("c")]} />);
    const d = dialog()!;
    fireEvent.touchStart(d, { touches: [{ clientX: 200, clientY: 200 }] });
    fireEvent.touchEnd(d, { changedTouches: [{ clientX: 200 + dx, clientY: 200 + dy }] });
    expect(shown()).toBe(at);
  });

  it("a single item shows no arrows, no position, and ignores swipes", () => {
    render(<Harness items={[item("a")]} />);
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Previous" })).toBeNull();
    expect(dialog()!.textContent).toContain("shot a — ana · 5 views");
    expect(dialog()!.textContent).not.toContain("of 1");
    expect(swipeStep(-200, 0, 1)).toBe(0);
  });

  it("locks the page's scroll, takes focus and gives it back; a backdrop click closes, the picture does not", () => {
    const { getByRole } = render(<Opener items={[item("a"), item("b", { status: "pending", uploader: null })]} />);
    const opener = getByRole("button", { name: "open" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.body.style.overflow).toBe("hidden");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(dialog()!.textContent).toContain("shot b · 2 of 2");
    fireEvent.click(dialog()!.querySelector("img")!);
    expect(dialog()).not.toBeNull();
    fireEvent.click(dialog()!);
    expect(dialog()).toBeNull();
    expect(document.body.style.overflow).toBe("");
    expect(document.activeElement).toBe(opener);
  });
});

it("locks the frame's main area, which is what scrolls, and frees it again", () => {
  const { getByRole } = render(
    <main className="main" style={{ overflow: "auto" }}>
      <Opener items={[item("a")]} />
    </main>,
  );
  const main = document.querySelector("main.main") as HTMLElement;
  fireEvent.click(getByRole("button", { name: "open" }));
  expect(main.style.overflow).toBe("hidden");
  fireEvent.keyDown(document, { key: "Escape" });
  expect(dialog()).toBeNull();
  expect(main.style.overflow).toBe("auto");
});

function Opener({ items }: { items: MediaItem[] }) {
  const [index, setIndex] = useState<number | null>(null);
  return (
    <>
      <button type="button" onClick={() => setIndex(0)}>
        open
      </button>
      {index !== null && <MediaViewer items={items} index={index} onIndex={setIndex} onClose={() => setIndex(null)} />}
    </>
  );
}

describe("gallery", () => {
  it("counts a view once per public item, keeps items on a failed reload, and offers removal of own pending items", async () => {
    const { hub } = await mountHubPage(<Gallery slug="w" />, {
      user: hubUser({ id: "u-me" }),
      routes: {
        "GET /mods/w/media": () =>
          ok({
            media: [
              item("a", { url: "/media/a.png" }),
              item("p", { status: "pending", uploader_id: "u-me" }),
              item("r", { status: "rejected", uploader_id: "u-other" }),
            ],
          }),
        "POST /media/a/view": () => ok({ views: 42 }),
        "POST /media/p/view": () => ok({ views: 1 }),
      },
    }).then((m) => ((uninstall = m.fake.uninstall), m));
    const thumbs = screen.getAllByTestId("gallery-item");
    expect(thumbs[0].querySelector("img")!.getAttribute("src")).toMatch(/^https:\/\/.+\/media\/a\.png$/);
    expect(thumbs[1].textContent).toContain("awaiting review");
    expect(thumbs[2].textContent).toContain("rejected");
    expect(screen.getByRole("button", { name: "Remove shot p" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Remove shot r" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Remove shot a" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "shot a" }));
    await act(async () => {});
    expect(dialog()!.textContent).toContain("42 views");
    fireEvent.keyDown(document, { key: "ArrowRight" });
    fireEvent.keyDown(document, { key: "ArrowRight" });
    fireEvent.keyDown(document, { key: "ArrowRight" });
    await act(async () => {});
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "shot a" }));
    await act(async () => {});
    expect(hub.of("POST /media/a/view")).toHaveLength(1);
    expect(hub.of("POST /media/p/view")).toHaveLength(0);
    expect(hub.of("POST /media/r/view")).toHaveLength(0);
    fireEvent.keyDown(document, { key: "Escape" });

    hub.route("DELETE /media/p", () => ok({}));
    hub.route("GET /mods/w/media", () => ({ status: 500, body: { message: "down" } }));
    fireEvent.click(screen.getByRole("button", { name: "Remove shot p" }));
    await act(async () => {});
    expect(hub.of("DELETE /media/p")).toHaveLength(1);
    expect(screen.getAllByTestId("gallery-item")).toHaveLength(3);
  });

  it("drops the late answer of a load asked before the user signed out", async () => {
    let asking: string | null = null;
    const own = item("p", { status: "pending", uploader_id: "u-a" });
    const load = heldRoute(() => ok({ media: asking === "u-a" ? [item("a"), own] : [item("a")] }));
    const { switchUser } = await mountHubPage(<Gallery slug="w" />, { routes: { "GET /mods/w/media": load.route } }).then(
      (m) => ((uninstall = m.fake.uninstall), m),
    );
    load.holding = true;
    asking = "u-a";
    await switchUser(hubUser({ id: "u-a" }));
    load.holding = false;
    asking = null;
    await switchUser(null);
    await act(async () => load.release());
    expect(screen.getAllByTestId("gallery-item")).toHaveLength(1);
    expect(screen.queryByText("awaiting review")).toBeNull();
  });

  it("a video whose address is refused (protocol-relative) gets no source in the strip or the viewer", async () => {
    const video = item("v", { url: "//elsewhere.invalid/v.mp4", kind: "video" });
    await mountHubPage(<Gallery slug="w" />, { routes: { "GET /mods/w/media": () => ok({ media: [video] }) } }).then(
      (m) => (uninstall = m.fake.uninstall),
    );
    expect(screen.getAllByTestId("gallery-item")).toHaveLength(1);
    expect(document.querySelector("video")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "shot v" }));
    expect(dialog()!.querySelector("video")!.hasAttribute("src")).toBe(false);
  });

  it.each([
    ["a hub refusal", () => ({ status: 500, body: { message: "The media store is down" } }), "The media store is down"],
    ["no connection", () => Promise.reject("Cannot reach the hub: the connection was closed"), "Cannot reach the hub: the connection was closed"],
  ])("a failed first load (%s) says so instead of reading as an empty gallery", async (_, route, text) => {
    await mountHubPage(<Gallery slug="w" />, { routes: { "GET /mods/w/media": route as never } }).then(
      (m) => (uninstall = m.fake.uninstall),
    );
    expect(screen.getByText(`Could not load the screenshots: ${text}`)).toBeTruthy();
    expect(screen.queryByText("No screenshots yet.")).toBeNull();
  });

  it('shows "No screenshots yet." without items', async () => {
    await mountHubPage(<Gallery slug="w" />, { routes: { "GET /mods/w/media": () => ok({ media: [] }) } }).then(
      (m) => (uninstall = m.fake.uninstall),
    );
    expect(screen.getByText("No screenshots yet.")).toBeTruthy();
  });
});
