import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { heldRoute, ok } from "../../test/fakeHubApi";
import { hubUser, mountHubPage } from "../../test/hubPage";
import { Comments } from "./Comments";
import { canDelete, commentTree, type HubComment } from "./community";
import { RatingsPanel } from "./Ratings";
import { ReportControl } from "./Report";

let uninstall: (() => void) | null = null;
afterEach(() => {
  cleanup();
  uninstall?.();
  uninstall = null;
});

async function mount(...args: Parameters<typeof mountHubPage>) {
  const mounted = await mountHubPage(...args);
  uninstall = mounted.fake.uninstall;
  return mounted;
}

const comment = (id: string, overrides: Partial<HubComment> = {}): HubComment => ({
  id,
  parent_id: null,
  author_id: `u-${id}`,
  author: `author ${id}`,
  created_at: "2026-01-01T00:00:00Z",
  body_md: `body ${id}`,
  deleted: false,
  ...overrides,
});

const flat = (nodes: ReturnType<typeof commentTree>, depth = 0): string[] =>
  nodes.flatMap((n) => [`${"  ".repeat(depth)}${n.comment.id}`, ...flat(n.replies, depth + 1)]);

describe("comment tree", () => {
  it.each([
    {
      name: "replies under their parent to any depth, in the hub's order",
      list: [comment("a"), comment("b"), comment("a2", { parent_id: "a" }), comment("a1", { parent_id: "a" }), comment("a2x", { parent_id: "a2" })],
      tree: ["a", "  a2", "    a2x", "  a1", "b"],
    },
    {
      name: "a comment whose parent is missing is not shown, nor its replies",
      list: [comment("a"), comment("lost", { parent_id: "gone" }), comment("under-lost", { parent_id: "lost" })],
      tree: ["a"],
    },
    {
      name: "a parent cycle reaches no top-level comment and is left out",
      list: [comment("x", { parent_id: "y" }), comment("y", { parent_id: "x" }), comment("a")],
      tree: ["a"],
    },
  ])("$name", ({ list, tree }) => {
    expect(flat(commentTree(list))).toEqual(tree);
  });

  it.each([
    { role: "user", author: "u-me", deleted: false, may: true },
    { role: "user", author: "u-other", deleted: false, may: false },
    { role: "moderator", author: "u-other", deleted: false, may: true },
    { role: "admin", author: "u-other", deleted: false, may: true },
    { role: "admin", author: "u-other", deleted: true, may: false },
  ])("a $role may delete a comment of $author (deleted: $deleted): $may", ({ role, author, deleted, may }) => {
    expect(canDelete(hubUser({ role }), comment("c", { author_id: author, deleted }))).toBe(may);
  });

  it("a deleted parent still shows its replies, without its text, name or actions; the count skips it", async () => {
    await mount(<Comments slug="warthog" />, {
      user: hubUser(),
      routes: {
        "GET /mods/warthog/comments": () =>
          ok({
            comments: [
              comment("top", { deleted: true, body_md: "secret", author: "gone-author" }),
              comment("reply", { parent_id: "top", author_id: "u-me", author: "me" }),
              comment("orphan", { parent_id: "nowhere" }),
            ],
          }),
      },
    });
    expect(screen.getByRole("heading", { name: /Comments \(2\)/ })).toBeTruthy();
    const items = screen.getAllByTestId("comment");
    expect(items.map((i) => i.dataset.id)).toEqual(["top", "reply"]);
    const top = items[0];
    const own = (el: HTMLElement) => within(el)
        .queryAllByRole("button")
        .filter((b) => b.closest("li") === el && /^(Reply|Delete)$/.test(b.textContent ?? ""));
    expect(top.textContent).toContain("[deleted]");
    expect(top.textContent).toContain("This comment was deleted.");
    expect(top.textContent).not.toContain("secret");
    expect(top.textContent).not.toContain("gone-author");
    expect(own(top)).toEqual([]);
    expect(own(items[1]).map((b) => b.textContent)).toEqual(["Reply", "Delete"]);
    expect(screen.queryByText("body orphan")).toBeNull();
  });

  it("replying posts with the parent id, shares the text, and a 429 shows its sentence", async () => {
    const { hub } = await mount(<Comments slug="war hog" />, {
      user: hubUser(),
      routes: { "GET /mods/war%20hog/comments": () => ok({ comments: [comment("a")] }) },
    });
    const top = screen.getByPlaceholderText("Add a comment…");
    fireEvent.change(top, { target: { value: "  hello  " } });
    fireEvent.click(screen.getByRole("button", { name: "Reply" }));
    expect(screen.queryByPlaceholderText("Add a comment…")).toBeNull();
    const reply = screen.getByPlaceholderText("Reply to author a…") as HTMLInputElement;
    expect(document.activeElement).toBe(reply);
    expect(reply.value).toBe("  hello  ");
    hub.route("POST /mods/war%20hog/comments", () => ({ status: 429, body: { error: "rate_limited" } }));
    fireEvent.keyDown(reply, { key: "Enter" });
    await act(async () => {});
    expect(hub.of("POST /mods/war%20hog/comments")[0].body).toEqual({ body_md: "hello", parent_id: "a" });
    expect(screen.getByText("You are posting faster than the hub accepts. Try again shortly.")).toBeTruthy();
    expect(reply.value).toBe("  hello  ");

    hub.route("POST /mods/war%20hog/comments", () => ok({}));
    fireEvent.click(screen.getByRole("button", { name: "Post" }));
    await act(async () => {});
    expect(hub.of("GET /mods/war%20hog/comments")).toHaveLength(2);
    expect((screen.getByPlaceholderText("Add a comment…") as HTMLInputElement).value).toBe("");
  });

  it("a reload that answers after a later one does not bring a deleted comment back", async () => {
    const removed = new Set<string>();
    const list = heldRoute(() => ok({ comments: ["a", "b"].map((id) => comment(id, { author_id: "u-me", deleted: removed.has(id) })) }));
    const { hub } = await mount(<Comments slug="w" />, { user: hubUser(), routes: { "GET /mods/w/comments": list.route } });
    hub.route("DELETE /comments/a", () => (removed.add("a"), ok({})));
    hub.route("DELETE /comments/b", () => (removed.add("b"), ok({})));
    expect(screen.getByText("Comments (2)")).toBeTruthy();
    list.holding = true;
    fireEvent.click(within(screen.getAllByTestId("comment")[0]).getByRole("button", { name: "Delete" }));
    await act(async () => {});
    list.holding = false;
    fireEvent.click(within(screen.getAllByTestId("comment")[1]).getByRole("button", { name: "Delete" }));
    await act(async () => {});
    expect(screen.getByText("Comments (0)")).toBeTruthy();
    await act(async () => list.release());
    expect(screen.getByText("Comments (0)")).toBeTruthy();
    expect(screen.getAllByText("This comment was deleted.")).toHaveLength(2);
  });

  it("signed out (also after a reply was opened): no composer and no actions, a sign-in link instead", async () => {
    const { switchUser } = await mount(<Comments slug="w" />, {
      user: hubUser(),
      routes: { "GET /mods/w/comments": () => ok({ comments: [comment("a")] }) },
    });
    fireEvent.click(screen.getByRole("button", { name: "Reply" }));
    expect(screen.getByPlaceholderText("Reply to author a…")).toBeTruthy();
    await switchUser(null);
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.queryByRole("button", { name: "Reply" })).toBeNull();
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
  });
});

describe("ratings panel", () => {
  const ratings = (overrides: Record<string, unknown> = {}) => ({
    mean: null,
    count: 0,
    distribution: {},
    mine: null,
    reviews: [],
    ...overrides,
  });
  const bars = () =>
    screen.getAllByTestId("rating-bar").map((row) => ({
      text: row.textContent,
      width: (row.querySelector(".ratings-bar-fill") as HTMLElement).style.width,
    }));

  it.each([
    { name: "empty", distribution: {}, widths: ["0%", "0%", "0%", "0%", "0%"] },
    { name: "missing", distribution: undefined, widths: ["0%", "0%", "0%", "0%", "0%"] },
    { name: "partial", distribution: { "5": 4, "2": 1 }, widths: ["100%", "0%", "0%", "25%", "0%"] },
  ])("a $name distribution draws five bars over the largest count (at least 1)", async ({ distribution, widths }) => {
    await mount(<RatingsPanel slug="w" />, {
      routes: { "GET /mods/w/ratings": () => ok(ratings({ distribution })) },
    });
    expect(bars().map((b) => b.width)).toEqual(widths);
    expect(bars().map((b) => b.text?.[0])).toEqual(["5", "4", "3", "2", "1"]);
    expect(screen.getByText("–")).toBeTruthy();
    expect(screen.getByText("0 ratings")).toBeTruthy();
  });

  it("without a score the review cannot be posted; a score writes without a review; a refused write asks to sign in", async () => {
    const { hub } = await mount(<RatingsPanel slug="w" />, {
      user: hubUser(),
      routes: { "GET /mods/w/ratings": () => ok(ratings()) },
    });
    expect(screen.getByText("Rate this mod")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Write a review →" }));
    fireEvent.change(screen.getByPlaceholderText("What worked, what broke, what it pairs well with…"), {
      target: { value: "  solid  " },
    });
    const post = screen.getByRole("button", { name: "Post review" }) as HTMLButtonElement;
    expect(post.disabled).toBe(true);
    expect(post.title).toBe("Pick a score first");

    hub.route("PUT /mods/w/ratings/me", () => ok({}));
    hub.route("GET /mods/w/ratings", () => ok(ratings({ mine: 4, count: 1, mean: 4, distribution: { "4": 1 } })));
    fireEvent.click(screen.getByRole("button", { name: "4 stars" }));
    await act(async () => {});
    expect(hub.of("PUT /mods/w/ratings/me")[0].body).toEqual({ score: 4 });
    expect(screen.getByText("Your rating: 4★ — click to change")).toBeTruthy();
    expect(screen.getByRole("button", { name: "4 stars" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "1 star" })).toBeTruthy();

    hub.route("PUT /mods/w/ratings/me", () => ({ status: 401, body: { error: "unauthorized" } }));
    fireEvent.click(screen.getByRole("button", { name: "Post review" }));
    await act(async () => {});
    expect(hub.of("PUT /mods/w/ratings/me")[1].body).toEqual({ score: 4, review_md: "solid" });
    expect(screen.getByText("Sign in again — that write was not accepted.")).toBeTruthy();
    expect((screen.getByPlaceholderText(/What worked/) as HTMLTextAreaElement).value).toBe("  solid  ");
  });

  it.each([
    { name: "another user signs in", next: hubUser({ id: "u-b" }), prompt: "Rate this mod" },
    { name: "the user signs out", next: null, prompt: "Sign in to rate this mod" },
  ])("drops the late answer of a load asked before $name", async ({ next, prompt }) => {
    let asking: string | null = null;
    const scored = ratings({ mine: 5, count: 1, mean: 5, distribution: { "5": 1 } });
    const load = heldRoute(() => ok(asking === "u-a" ? scored : ratings()));
    const { switchUser } = await mount(<RatingsPanel slug="w" />, { routes: { "GET /mods/w/ratings": load.route } });
    load.holding = true;
    asking = "u-a";
    await switchUser(hubUser({ id: "u-a" }));
    load.holding = false;
    asking = next?.id ?? null;
    await switchUser(next);
    await act(async () => load.release());
    expect(screen.getByText(prompt)).toBeTruthy();
    expect(screen.queryByText(/^Your rating/)).toBeNull();
    expect(screen.getByText("0 ratings")).toBeTruthy();
  });

  it.each([
    { compact: false, shown: 20 },
    { compact: true, shown: 3 },
  ])("shows $shown of 25 reviews (compact: $compact)", async ({ compact, shown }) => {
    const reviews = Array.from({ length: 25 }, (_, i) => ({
      author_id: `u${i}`,
      author: `r${i}`,
      score: 3,
      created_at: "2026-01-01T00:00:00Z",
      review_md: `<b>r${i}</b>`,
    }));
    await mount(<RatingsPanel slug="w" compact={compact} />, {
      routes: { "GET /mods/w/ratings": () => ok(ratings({ reviews })) },
    });
    expect(screen.getAllByTestId("review")).toHaveLength(shown);
    expect(screen.getByText("<b>r0</b>")).toBeTruthy();
    expect(screen.getAllByRole("img", { name: "3 of 5" })).toHaveLength(shown);
  });
});

describe("report control", () => {
  it("offers the reasons in order with broken chosen; Cancel keeps the choice; no detail leaves it out", async () => {
    const { hub } = await mount(<ReportControl subjectId="mod-1" label="Report this mod" />, {
      user: hubUser(),
      routes: { "POST /reports": () => ok({}) },
    });
    fireEvent.click(screen.getByRole("button", { name: "Report this mod" }));
    const reason = screen.getByRole("combobox", { name: "Reason" }) as HTMLSelectElement;
    expect([...reason.options].map((o) => o.value)).toEqual(["malware", "stolen", "broken", "nsfw", "spam", "other"]);
    expect(reason.value).toBe("broken");
    fireEvent.change(reason, { target: { value: "spam" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Detail" }), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Report this mod" }));
    expect((screen.getByRole("combobox", { name: "Reason" }) as HTMLSelectElement).value).toBe("spam");
    fireEvent.click(screen.getByRole("button", { name: "Send report" }));
    await act(async () => {});
    expect(hub.of("POST /reports")[0].body).toEqual({ subject_type: "mod", subject_id: "mod-1", reason: "spam" });
    expect(screen.getByText("Reported — thank you. A moderator will look.")).toBeTruthy();
  });

  it("signed out, the link asks to sign in instead of opening the form", async () => {
    await mount(<ReportControl subjectId="mod-1" />);
    const link = screen.getByRole("button", { name: "Report" });
    expect(link.title).toBe("Sign in to report");
    fireEvent.click(link);
    expect(screen.queryByRole("combobox", { name: "Reason" })).toBeNull();
  });
});
