import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UserLink } from "../components";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import {
  buildInfo,
  changelogRelease,
  codeModsStatus,
  deferred,
  hubState,
  installStatus,
  installedMod,
  launcherSettings,
  toolInfo,
  updateItem,
} from "../test/records";
import { WHATS_NEW_SEEN } from "../storage";
import { renderInFrame } from "../test/renderInFrame";
import { App } from "./App";
import { useFrame } from "./FrameContext";
import { pageSlots, type FrameSlots } from "./slots";
import type { LinkAction, UpdateItem } from "../bridge";

// Small views that expose the frame's state and navigation.
function Mods() {
  const frame = useFrame();
  return (
    <div>
      <p>My Mods view</p>
      <UserLink id="u1">Spartan</UserLink>
      <UserLink>Nobody</UserLink>
      <button onClick={() => frame.openMod("warthog")}>Open warthog</button>
    </div>
  );
}
function Browse() {
  const frame = useFrame();
  return (
    <div>
      <p>Browse tab {frame.state.browseTab}</p>
      <button onClick={() => frame.setBrowseTab("maps")}>Maps tab</button>
      <button onClick={() => frame.openMod("halo")}>Open halo</button>
    </div>
  );
}
function ModPage() {
  const frame = useFrame();
  return (
    <div>
      <p>Mod page {frame.state.openMod}</p>
      <button onClick={frame.closeMod}>← Back</button>
    </div>
  );
}
function UserPage() {
  const frame = useFrame();
  return <p>User page {frame.state.openUser}</p>;
}

const slots: FrameSlots = {
  ...pageSlots,
  views: { ...pageSlots.views, mods: Mods, browse: Browse },
  modPage: ModPage,
  userPage: UserPage,
};

let fake: FakeShell;
let pending: LinkAction | null;

beforeEach(() => {
  pending = null;
  fake = installFakeShell({
    take_pending_link: () => {
      const taken = pending;
      pending = null;
      return taken;
    },
    get_build_info: () => buildInfo({ install_path: "/games/Halo", mods_path: null, mods_count: 0 }),
    get_install_status: () =>
      installStatus({ install_path: "/games/Halo", binaries_path: null, platform: "steam" }),
    launch_game: () => null,
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

async function sendLink(action: LinkAction) {
  pending = action;
  await act(async () => fake.emit("talvorn-link", { ignored: true }));
}

const main = () => document.querySelector("main")!;

describe("the frame", () => {
  it("takes the link that waited at start and subscribes to later ones", async () => {
    pending = { kind: "join", lobby: "Lobby-7" };
    render(<App slots={slots} />);
    await waitFor(() => expect(main().dataset.view).toBe("multiplayer"));
    expect(fake.listenerCount("talvorn-link")).toBe(1);
  });

  it("a deep link arriving while a user page is open closes the user page", async () => {
    render(<App slots={slots} />);
    expect(screen.getByText("Nobody").tagName).toBe("SPAN");
    fireEvent.click(screen.getByRole("button", { name: "Spartan" }));
    expect(screen.getByText("User page u1")).toBeTruthy();
    await sendLink({ kind: "mod", slug: "my-mod" });
    expect(screen.queryByText("User page u1")).toBeNull();
    expect(screen.getByText("Mod page my-mod")).toBeTruthy();
    expect(main().dataset.view).toBe("browse");
  });

  it("a sidebar view closes the mod page, and the browse tab survives the trip", async () => {
    render(<App slots={slots} />);
    fireEvent.click(screen.getByRole("button", { name: "Browse Hub" }));
    fireEvent.click(screen.getByRole("button", { name: "Maps tab" }));
    fireEvent.click(screen.getByRole("button", { name: "Open halo" }));
    expect(screen.getByText("Mod page halo")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "My Mods" }));
    expect(screen.queryByText("Mod page halo")).toBeNull();
    expect(screen.getByText("My Mods view")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Browse Hub" }));
    expect(screen.getByText("Browse tab maps")).toBeTruthy();
  });

  it("the sidebar lists the views that are part of the page, in order, the active one current", () => {
    render(
      <App
        slots={{ ...slots, views: { ...slots.views, multiplayer: null, tools: null, updates: null, settings: Mods } }}
      />,
    );
    const nav = screen.getByRole("navigation", { name: "Views" });
    const items = Array.from(nav.querySelectorAll("button")).map((b) => b.textContent);
    expect(items).toEqual(["My Mods", "Browse Hub", "Settings"]);
    expect(screen.getByRole("button", { name: "My Mods" }).getAttribute("aria-current")).toBe(
      "page",
    );
  });

  it("each update link starts update mode once; none runs at start", async () => {
    render(<App slots={slots} />);
    await act(async () => {});
    expect(fake.called("launch_game")).toHaveLength(0);
    await sendLink({ kind: "update" });
    await sendLink({ kind: "update" });
    expect(fake.called("launch_game")).toHaveLength(2);
    expect(main().dataset.view).toBe("updates");
  });

  it("the play button launches through the guard; the sidebar only logs a failure", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.handle("launch_game", () => {
      throw "Game not found";
    });
    render(<App slots={slots} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "▶ Launch Game" }));
    });
    expect(fake.called("launch_game")).toHaveLength(1);
    expect(logged).toHaveBeenCalledWith("Could not launch the game:", "Game not found");
    // The one place the error shows is the guard's own dialog.
    const notes = Array.from(document.querySelectorAll(".tv-error-note"));
    expect(notes.map((n) => n.closest("[role=dialog]")?.textContent)).toEqual([
      expect.stringContaining("The game did not start"),
    ]);
  });

  it("Join Discord opens the invite in the browser, not in the window", async () => {
    render(<App slots={slots} />);
    const link = screen.getByRole("link", { name: "Join Discord" });
    await act(async () => {
      fireEvent.click(link);
    });
    expect(fake.plugins.filter((p) => p.name.startsWith("opener"))).toEqual([
      { name: "opener|open_url", args: { url: link.getAttribute("href") } },
    ]);
  });
  it("updates applied from the Updates view reach the what's-new dialog, then the library", async () => {
    window.localStorage.setItem(WHATS_NEW_SEEN, '{"launcher":"0.17.0"}');
    fake.handle("get_tools", () => [
      toolInfo({ installed_version: "1.0.0", latest_version: "1.2.0", update_available: true }),
    ]);
    fake.handle("install_tool", () => null);
    fake.handle("hub_state", () => hubState([]));
    fake.handle("hub_check_updates", () => []);
    fake.handle("fetch_changelog", () => ({
      releases: ["1.1.0", "1.2.0"].map((v) => changelogRelease("tag-editor", v)),
    }));
    function Updates() {
      const { updateList } = useFrame();
      return <button onClick={() => void updateList.apply(["tool:tag-editor"])}>Apply</button>;
    }
    renderInFrame(Updates, { at: "updates", slots });
    await act(async () => {});
    const before = fake.called("hub_state").length;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    });
    await act(async () => {});
    expect(fake.called("fetch_changelog")).toEqual([{ product: "tag-editor", since: "1.0.0" }]);
    expect(screen.getByRole("dialog", { name: "What's new in tag-editor 1.2.0" })).toBeTruthy();
    expect(fake.called("hub_state").length).toBeGreaterThan(before);
    const names = fake.calls.map((c) => c.name);
    expect(names.lastIndexOf("hub_check_updates")).toBeGreaterThan(names.lastIndexOf("hub_state"));
    window.localStorage.clear();
  });
});

describe("the header", () => {
  const header = () => document.querySelector("header")!.textContent;

  it("shows both versions once both calls have settled", async () => {
    render(<App slots={slots} />);
    await waitFor(() => expect(header()).toContain("TALVORN v0.17.0"));
    expect(header()).toContain("UE4SS v3.0.1");
    expect(screen.getByTitle("UE4SS v3.0.1")).toBeTruthy();
  });

  it.each([
    [
      "without UE4SS no UE4SS version",
      () =>
        fake.handle("get_install_status", () =>
          installStatus({
            install_path: null,
            binaries_path: null,
            platform: "steam",
            ue4ss_installed: false,
            modpack_enabled: false,
            manifest_version: null,
          }),
        ),
      "TALVORN v0.17.0",
      "UE4SS",
    ],
    [
      "a failed build-info call, no launcher version",
      () =>
        fake.handle("get_build_info", () => {
          throw "boom";
        }),
      "UE4SS v3.0.1",
      "TALVORN v",
    ],
  ])("%s", async (_, arrange, shown, absent) => {
    arrange();
    render(<App slots={slots} />);
    await waitFor(() => expect(header()).toContain(shown));
    expect(header()).not.toContain(absent);
  });
});

describe("what a change made stale is read again", () => {
  const header = () => document.querySelector("header")!.textContent;
  const sidebarCount = () => screen.queryByTitle(/^\d+ updates? available$/)?.textContent ?? null;

  it("the header's UE4SS version and the update list after each runtime change", async () => {
    let runtime = false;
    fake.handle("get_install_status", () =>
      installStatus({ ue4ss_installed: runtime, modpack_enabled: runtime, ue4ss_version: runtime ? "3.0.1" : null }),
    );
    fake.handle("check_modpack_update", () => ({
      installed_version: runtime ? "1.4.0" : null,
      latest_version: "1.4.0",
      latest_ue4ss_version: "3.0.1",
      update_available: !runtime,
      file_count: 3,
    }));
    fake.handle("code_mods_status", () => codeModsStatus([]));
    fake.handle("get_mods", () => []);
    fake.handle("get_settings", () => launcherSettings());
    const install = deferred<null>();
    fake.handle("install_modpack", () => install.promise);
    fake.handle("uninstall_modpack", () => {
      runtime = false;
      return null;
    });
    renderInFrame(pageSlots.views.mods!);
    const button = await screen.findByRole("button", { name: "⬇ Install TALVORN Mods" });
    await waitFor(() => expect(sidebarCount()).toBe("1"));
    expect(header()).not.toContain("UE4SS");

    fireEvent.click(button);
    runtime = true;
    await act(async () => install.resolve(null));
    // Before My Mods has even reloaded: the header and the list follow the new runtime.
    await waitFor(() => expect(header()).toContain("UE4SS v3.0.1"));
    await waitFor(() => expect(sidebarCount()).toBeNull());

    fireEvent.click(screen.getByRole("button", { name: /^Settings/ }));
    fireEvent.click(await screen.findByRole("button", { name: "🗑 Uninstall Mods" }));
    fireEvent.click(screen.getByRole("button", { name: "Yes, Uninstall" }));
    await waitFor(() => expect(header()).not.toContain("UE4SS"));
    await waitFor(() => expect(sidebarCount()).toBe("1"));
  });

  it("the update list when a hub change lands, also one whose mirror failed", async () => {
    let updates: UpdateItem[] = [];
    fake.handle("hub_state", () => hubState([installedMod("warthog")]));
    fake.handle("hub_check_updates", () => updates);
    fake.handle("check_modpack_update", () => ({
      installed_version: "1.4.0",
      latest_version: "1.4.0",
      latest_ue4ss_version: "3.0.1",
      update_available: false,
      file_count: 3,
    }));
    fake.handle("code_mods_status", () => codeModsStatus([]));
    fake.handle("get_tools", () => []);
    function Changes() {
      const { hubLibrary } = useFrame();
      return (
        <button onClick={() => void hubLibrary.run("warthog", "hub_install", { slug: "warthog", releaseId: "rel-old" })}>
          Install the older release
        </button>
      );
    }
    renderInFrame(Changes, { slots });
    await act(async () => {});
    expect(sidebarCount()).toBeNull();

    // An older release is installed: the newest one is an update now.
    updates = [updateItem("warthog")];
    fake.handle("hub_install", () => hubState([installedMod("warthog", { version: "0.9" })]));
    fireEvent.click(screen.getByRole("button", { name: "Install the older release" }));
    await waitFor(() => expect(sidebarCount()).toBe("1"));

    updates = [updateItem("warthog"), updateItem("hog")];
    fake.handle("hub_install", () => Promise.reject("shader-pack: No such file or directory (os error 2)"));
    fireEvent.click(screen.getByRole("button", { name: "Install the older release" }));
    await waitFor(() => expect(sidebarCount()).toBe("2"));
  });
});

describe("renderInFrame", () => {
  it("shows a view in its place in the frame", () => {
    function Tools() {
      return <p>Tools view, {useFrame().state.view}</p>;
    }
    renderInFrame(Tools, { at: "tools" });
    expect(screen.getByText("Tools view, tools")).toBeTruthy();
  });
});
