import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToolInfo } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { deferred, toolInfo } from "../test/records";
import { renderInFrame } from "../test/renderInFrame";
import { ToolsView } from "./ToolsView";

const View = ToolsView!;
let fake: FakeShell;
let tools: ToolInfo[];

const editor = (overrides: Partial<ToolInfo> = {}) => toolInfo(overrides);
const viewer = (overrides: Partial<ToolInfo> = {}) =>
  toolInfo({ id: "map-viewer", name: "Map Viewer", description: "Looks at maps.", ...overrides });

beforeEach(() => {
  tools = [editor()];
  fake = installFakeShell({
    get_tools: () => tools,
    install_tool: () => null,
    launch_tool: () => null,
    uninstall_tool: () => null,
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

async function show() {
  const result = render(<View />);
  await act(async () => {});
  return result;
}

const card = (id = "tag-editor") => within(screen.getByTestId(`tool-${id}`));
const button = (name: string, id?: string) => card(id).queryByRole("button", { name }) as HTMLButtonElement | null;
const buttons = (id?: string) => card(id).queryAllByRole("button").map((b) => b.textContent);

describe("loading", () => {
  it("shows only 'Checking for tools…' while the first list is on its way", async () => {
    const list = deferred<ToolInfo[]>();
    fake.handle("get_tools", () => list.promise);
    render(<View />);
    expect(screen.getByText("Checking for tools…")).toBeTruthy();
    expect(screen.queryByText("Tools")).toBeNull();
    await act(async () => list.resolve([editor(), viewer()]));
    expect(screen.getAllByTestId(/^tool-/).map((c) => c.querySelector(".tool-name")!.textContent)).toEqual([
      "TALVORN Tag Editor",
      "Map Viewer",
    ]);
    expect(screen.getByText("Companion apps, downloaded and kept up to date by the launcher.")).toBeTruthy();
  });

  it("'Refresh' loads again and keeps the list meanwhile; a failure goes only to the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await show();
    const again = deferred<ToolInfo[]>();
    fake.handle("get_tools", () => again.promise);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(fake.called("get_tools")).toHaveLength(2);
    expect(screen.getByTestId("tool-tag-editor")).toBeTruthy();
    await act(async () => again.reject("Could not reach the release server"));
    expect(error).toHaveBeenCalledWith(expect.any(String), "Could not reach the release server");
    expect(screen.getByTestId("tool-tag-editor")).toBeTruthy();
    expect(screen.queryByText(/Could not reach/)).toBeNull();
  });

  it("is the Tools view of the frame; 'tool-progress' is listened to only while an install runs", async () => {
    const install = deferred<null>();
    fake.handle("install_tool", () => install.promise);
    renderInFrame(View, { at: "tools" });
    expect(await screen.findByTestId("tool-tag-editor")).toBeTruthy();
    expect(fake.listenerCount("tool-progress")).toBe(0);
    fireEvent.click(button("Install")!);
    expect(fake.listenerCount("tool-progress")).toBe(1);
    // The install's listener stays when the view leaves, and ends with the install.
    fireEvent.click(screen.getByRole("button", { name: /^My Mods/ }));
    expect(fake.listenerCount("tool-progress")).toBe(1);
    await act(async () => install.resolve(null));
    expect(fake.listenerCount("tool-progress")).toBe(0);
  });
});

describe("a tool's card", () => {
  it.each([
    {
      what: "not installed, newest version and size known",
      tool: editor({ size: 3145728 }),
      line: "v1.2.0 · 3.0 MB",
      buttons: ["Install"],
    },
    {
      what: "a size of 0 counts as unknown",
      tool: editor({ size: 0 }),
      line: "v1.2.0",
      buttons: ["Install"],
    },
    {
      what: "installed and current",
      tool: editor({ installed_version: "1.2.0" }),
      line: null,
      version: "v1.2.0",
      buttons: ["Open", "Remove"],
    },
    {
      what: "installed with an update",
      tool: editor({ installed_version: "1.0.0", update_available: true }),
      line: null,
      version: "v1.0.0",
      available: "v1.2.0 available",
      buttons: ["Open", "Update", "Remove"],
    },
  ])("$what", async ({ tool, line, version, available, buttons: names }) => {
    tools = [tool];
    await show();
    const latest = screen.getByTestId("tool-tag-editor").querySelector(".tool-text.mono");
    expect(latest?.textContent ?? null).toBe(line);
    const versions = Array.from(screen.getByTestId("tool-tag-editor").querySelectorAll(".tool-version")).map(
      (v) => v.textContent,
    );
    expect(versions).toEqual([version, available].filter(Boolean));
    expect(buttons()).toEqual(names);
    expect(card().queryByText(/Could not check for updates/)).toBeNull();
  });

  it("without a known newest version, 'Install' is disabled and no version line shows", async () => {
    tools = [editor({ latest_version: null, size: 0, error: "Tool manifest request failed with status 404 Not Found" })];
    await show();
    expect(button("Install")!.disabled).toBe(true);
    expect(card().queryByText(/^v/)).toBeNull();
  });

  it("a failed release lookup still shows the installed version and 'Open', with the amber line", async () => {
    tools = [editor({ installed_version: "1.0.0", latest_version: null, size: 0, error: "Could not reach the release server" })];
    await show();
    expect(card().getByText("v1.0.0")).toBeTruthy();
    expect(button("Open")!.disabled).toBe(false);
    const amber = card().getByText("Could not check for updates: Could not reach the release server");
    expect(amber.className).toContain("text-amber");
    expect(buttons()).toEqual(["Open", "Remove"]);
  });
});

describe("installing", () => {
  const bar = (id?: string) => card(id).queryByRole("progressbar");

  it("follows each tool's own progress; the end drops it and loads the list again", async () => {
    tools = [editor({ installed_version: "1.0.0", update_available: true }), viewer()];
    const install = deferred<null>();
    fake.handle("install_tool", () => install.promise);
    await show();
    fireEvent.click(button("Update")!);
    expect(fake.called("install_tool")).toEqual([{ id: "tag-editor" }]);

    await act(async () =>
      fake.emit("tool-progress", { id: "tag-editor", stage: "downloading", message: "Downloading... 1.0 MB / 3.0 MB", percent: 31.7 }),
    );
    expect(bar()!.getAttribute("aria-valuenow")).toBe("32");
    expect((bar()!.firstElementChild as HTMLElement).style.width).toBe("31.7%");
    expect(card().getByText("Downloading... 1.0 MB / 3.0 MB")).toBeTruthy();
    expect(buttons()).toEqual(["Open", "Working…"]);
    expect(button("Open")!.disabled).toBe(true);
    expect(button("Working…")!.disabled).toBe(true);
    // The other card is untouched.
    expect(bar("map-viewer")).toBeNull();
    expect(button("Install", "map-viewer")!.disabled).toBe(false);

    tools = [editor({ installed_version: "1.2.0" }), viewer()];
    await act(async () => install.resolve(null));
    expect(fake.called("get_tools")).toHaveLength(2);
    expect(bar()).toBeNull();
    expect(buttons()).toEqual(["Open", "Remove"]);
    expect(card().getByText("v1.2.0")).toBeTruthy();
  });

  it("a failed install drops the bar, shows the error, and 'Install' can be pressed again", async () => {
    fake.handle("install_tool", () => {
      fake.emit("tool-progress", { id: "tag-editor", stage: "downloading", message: "Downloading...", percent: 5 });
      return Promise.reject("Download did not match the published checksum (expected aa, got bb)");
    });
    await show();
    fireEvent.click(button("Install")!);
    await act(async () => {});
    expect(bar()).toBeNull();
    const error = card().getByText("Download did not match the published checksum (expected aa, got bb)");
    expect(error.className).toContain("text-red");
    expect(button("Install")!.disabled).toBe(false);
    expect(fake.called("get_tools")).toHaveLength(1);

    fake.handle("install_tool", () => new Promise(() => {}));
    fireEvent.click(button("Install")!);
    expect(card().queryByText(/Download did not match/)).toBeNull();
    expect(fake.called("install_tool")).toHaveLength(2);
  });
});

describe("an install while the view comes and goes", () => {
  const leave = () => fireEvent.click(screen.getByRole("button", { name: /^My Mods/ }));
  const comeBack = async () => {
    fireEvent.click(screen.getByRole("button", { name: /^Tools/ }));
    await screen.findByTestId("tool-tag-editor");
  };

  it("a returning view shows the running install with its progress and offers no second one", async () => {
    const install = deferred<null>();
    fake.handle("install_tool", () => install.promise);
    renderInFrame(View, { at: "tools" });
    fireEvent.click((await screen.findByRole("button", { name: "Install" })) as HTMLButtonElement);
    leave();
    await act(async () =>
      fake.emit("tool-progress", { id: "tag-editor", stage: "downloading", message: "Downloading... 2.0 MB / 3.0 MB", percent: 66 }),
    );
    await comeBack();
    expect(buttons()).toEqual(["Working…"]);
    expect(button("Working…")!.disabled).toBe(true);
    expect(card().getByRole("progressbar").getAttribute("aria-valuenow")).toBe("66");
    expect(card().getByText("Downloading... 2.0 MB / 3.0 MB")).toBeTruthy();
    fireEvent.click(button("Working…")!);
    expect(fake.called("install_tool")).toHaveLength(1);

    // The end reaches the view that is shown now: it loads the list again.
    tools = [editor({ installed_version: "1.2.0" })];
    await act(async () => install.resolve(null));
    expect(buttons()).toEqual(["Open", "Remove"]);
  });

  it("a failure while the view was away shows on the card when it comes back", async () => {
    const install = deferred<null>();
    fake.handle("install_tool", () => install.promise);
    renderInFrame(View, { at: "tools" });
    fireEvent.click((await screen.findByRole("button", { name: "Install" })) as HTMLButtonElement);
    leave();
    await act(async () => install.reject("Download did not match the published checksum (expected aa, got bb)"));
    await comeBack();
    expect(card().getByText(/Download did not match/).className).toContain("text-red");
    expect(button("Install")!.disabled).toBe(false);
  });
});

describe("opening and removing", () => {
  beforeEach(() => {
    tools = [editor({ installed_version: "1.2.0" })];
  });

  it("'Open' starts the tool; a failure shows on its card", async () => {
    await show();
    fireEvent.click(button("Open")!);
    expect(fake.called("launch_tool")).toEqual([{ id: "tag-editor" }]);
    fake.handle("launch_tool", () => Promise.reject("That tool is not installed."));
    fireEvent.click(button("Open")!);
    await act(async () => {});
    expect(card().getByText("That tool is not installed.").className).toContain("text-red");
  });

  it("'Remove' removes it and loads again; a failure shows on its card", async () => {
    await show();
    expect(button("Remove")!.title).toBe("Remove this tool");
    tools = [editor()];
    fireEvent.click(button("Remove")!);
    await act(async () => {});
    expect(fake.called("uninstall_tool")).toEqual([{ id: "tag-editor" }]);
    expect(buttons()).toEqual(["Install"]);

    tools = [editor({ installed_version: "1.2.0" })];
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await act(async () => {});
    fake.handle("uninstall_tool", () => Promise.reject("Could not remove tools/tag-editor: Directory not empty (os error 39)"));
    fireEvent.click(button("Remove")!);
    await act(async () => {});
    expect(card().getByText("Could not remove tools/tag-editor: Directory not empty (os error 39)")).toBeTruthy();
    expect(buttons()).toEqual(["Open", "Remove"]);
  });
});
