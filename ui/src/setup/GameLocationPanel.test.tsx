import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InstallStatus, PathCheck } from "../bridge";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { deferred, installStatus, notFound, pathCheck } from "../test/records";
import { GameLocationPanel } from "./GameLocationPanel";

let fake: FakeShell;

beforeEach(() => {
  fake = installFakeShell({ get_install_status: () => installStatus() });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

const field = () => screen.getByLabelText("Choose the folder holding the game") as HTMLInputElement;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const useButton = () => screen.queryByRole("button", { name: "Use this folder" });
const pill = () => document.querySelector(".source-pill") as HTMLElement;

async function shown(status: InstallStatus, onChanged?: (s: InstallStatus) => void) {
  fake.handle("get_install_status", () => status);
  render(<GameLocationPanel onChanged={onChanged} />);
  await waitFor(() => expect(fake.called("get_install_status")).toHaveLength(1));
  await act(async () => {});
}

describe("where the game is", () => {
  const MOVED =
    "That folder is not there any more, or no longer holds the game. Pick it again below, or go back to detecting it automatically.";
  it.each([
    {
      what: "found by detection",
      status: installStatus(),
      pill: "Detected automatically",
      tone: "found",
      path: "/games/Halo Campaign Evolved",
    },
    {
      what: "set by the player",
      status: installStatus({ source: "manual", manual_path: "/games/Halo Campaign Evolved" }),
      pill: "Set by you",
      tone: "found",
      path: "/games/Halo Campaign Evolved",
      detect: true,
    },
    {
      what: "a stored folder that no longer holds the game",
      status: notFound({ source: "manual", manual_path: "/old/Halo" }),
      pill: "Set by you",
      tone: "missing",
      path: "/old/Halo",
      moved: true,
      detect: true,
    },
    {
      what: "the environment variable",
      status: installStatus({ source: "env", manual_path: "/games/Halo Campaign Evolved" }),
      pill: "From TALVORN_GAME_DIR",
      tone: "found",
      path: "/games/Halo Campaign Evolved",
      env: true,
    },
    {
      what: "the environment naming a folder without the game",
      status: notFound({ source: "env", manual_path: "/nowhere" }),
      pill: "From TALVORN_GAME_DIR",
      tone: "missing",
      path: "/nowhere",
      moved: true,
      env: true,
    },
    {
      what: "nothing found",
      status: notFound(),
      pill: "Not found",
      tone: "missing",
      path: "Not found",
    },
    {
      what: "a source the page does not know",
      status: installStatus({ source: "registry" as InstallStatus["source"] }),
      pill: "registry",
      tone: "found",
      path: "/games/Halo Campaign Evolved",
    },
  ])("$what", async ({ status, pill: text, tone, path, moved, env, detect }) => {
    await shown(status);
    expect(pill().textContent).toBe(text);
    expect(pill().className).toContain(`source-pill-${tone}`);
    expect(document.querySelector(".game-location-path")!.textContent).toBe(path);
    expect(screen.queryByText(MOVED) !== null).toBe(!!moved);
    const envLine = screen.queryByText(/environment variable\. Choosing a folder here overrides it\./);
    expect(envLine !== null).toBe(!!env);
    if (envLine) expect(envLine.textContent).toBe(
      "Set by the TALVORN_GAME_DIR environment variable. Choosing a folder here overrides it.",
    );
    expect(screen.queryByRole("button", { name: "Detect automatically instead" }) !== null).toBe(
      !!detect,
    );
  });

  it("reads 'Not found' before the status arrives, and a failed load shows its text", async () => {
    fake.handle("get_install_status", () => Promise.reject("Settings are unreadable"));
    render(<GameLocationPanel />);
    expect(pill().textContent).toBe("Not found");
    expect(await screen.findByText("Settings are unreadable")).toBeTruthy();
  });
});

describe("checking a folder", () => {
  it("checks the trimmed text on every change; blanks clear the check and hide the button", async () => {
    fake.handle("check_install_path", ({ path }) => pathCheck({ message: `checked ${path}` }));
    await shown(installStatus());
    type("  /games/Halo  ");
    expect(await screen.findByText("checked /games/Halo")).toBeTruthy();
    expect(useButton()).not.toBeNull();
    type("   ");
    await act(async () => {});
    expect(screen.queryByText("checked /games/Halo")).toBeNull();
    expect(useButton()).toBeNull();
    expect(fake.called("check_install_path")).toEqual([{ path: "/games/Halo" }]);
    expect(field().value).toBe("   ");
  });

  it("shows an invalid folder's message in red without the button", async () => {
    fake.handle("check_install_path", () =>
      pathCheck({ valid: false, resolved: null, message: "No Halo Campaign Evolved install at /tmp." }),
    );
    await shown(installStatus());
    type("/tmp");
    const message = await screen.findByText("No Halo Campaign Evolved install at /tmp.");
    expect(message.className).toBe("text-red");
    expect(useButton()).toBeNull();
  });

  it("shows the answer that arrives last, whichever text it was for", async () => {
    const answers: Record<string, ReturnType<typeof deferred<PathCheck>>> = {
      "/a": deferred(),
      "/ab": deferred(),
    };
    fake.handle("check_install_path", ({ path }) => answers[path].promise);
    await shown(installStatus());
    type("/a");
    type("/ab");
    await act(async () => answers["/ab"].resolve(pathCheck({ message: "for /ab" })));
    expect(screen.getByText("for /ab")).toBeTruthy();
    await act(async () => answers["/a"].resolve(pathCheck({ message: "for /a" })));
    expect(screen.getByText("for /a")).toBeTruthy();
    expect(screen.queryByText("for /ab")).toBeNull();
  });

  it("a later check clears the red error of an earlier one", async () => {
    fake.handle("check_install_path", () => Promise.reject("Command check_install_path failed"));
    await shown(installStatus());
    type("/gam");
    expect(await screen.findByText("Command check_install_path failed")).toBeTruthy();
    fake.handle("check_install_path", () => pathCheck({ message: "Halo Campaign Evolved found." }));
    type("/games");
    expect(await screen.findByText("Halo Campaign Evolved found.")).toBeTruthy();
    expect(screen.queryByText("Command check_install_path failed")).toBeNull();
    expect(document.querySelector(".game-location-error")).toBeNull();
  });

  it("the field's example is the game's folder in this machine's default Steam library", async () => {
    fake.shell.config = {
      example_game_folder: "/home/ana/.local/share/Steam/steamapps/common/Halo Campaign Evolved",
    };
    await shown(installStatus());
    expect(field().placeholder).toBe(
      "/home/ana/.local/share/Steam/steamapps/common/Halo Campaign Evolved",
    );
  });

  it("a failed check shows its text and no button", async () => {
    fake.handle("check_install_path", () => Promise.reject("Command check_install_path failed"));
    await shown(installStatus());
    type("/games");
    expect(await screen.findByText("Command check_install_path failed")).toBeTruthy();
    expect(useButton()).toBeNull();
  });

  it("Browse… fills the field with the chosen folder and checks it; cancel and failure", async () => {
    fake.handle("check_install_path", ({ path }) => pathCheck({ message: `checked ${path}` }));
    const answers: (string | null | Error)[] = ["/picked/Halo", null, new Error("No portal")];
    const open = vi.fn(async (options: unknown) => {
      void options;
      const next = answers.shift();
      if (next instanceof Error) throw next;
      return next ?? null;
    });
    fake.shell.dialog.open = open;
    await shown(installStatus());
    const browse = screen.getByRole("button", { name: "Browse…" });

    fireEvent.click(browse);
    expect(await screen.findByText("checked /picked/Halo")).toBeTruthy();
    expect(field().value).toBe("/picked/Halo");
    expect(open).toHaveBeenLastCalledWith({ directory: true });

    fireEvent.click(browse);
    await act(async () => {});
    expect(field().value).toBe("/picked/Halo");
    expect(fake.called("check_install_path")).toHaveLength(1);

    fireEvent.click(browse);
    expect(await screen.findByText("No portal")).toBeTruthy();
  });
});

describe("saving", () => {
  it("'Use this folder' stores the resolved root, clears the field and reports the status", async () => {
    const saved = installStatus({ source: "manual", manual_path: "/games/Halo Campaign Evolved" });
    fake.handle("check_install_path", () =>
      pathCheck({ resolved: "/games/Halo Campaign Evolved", message: "Halo Campaign Evolved found." }),
    );
    const save = deferred<InstallStatus>();
    fake.handle("set_install_path", () => save.promise);
    const onChanged = vi.fn();
    await shown(installStatus({ source: "env" }), onChanged);
    type("/games/Halo Campaign Evolved/Duvivorar");
    fireEvent.click(await screen.findByRole("button", { name: "Use this folder" }));
    const busy = screen.getByRole("button", { name: "Saving…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await act(async () => save.resolve(saved));

    expect(fake.called("set_install_path")).toEqual([{ path: "/games/Halo Campaign Evolved" }]);
    expect(onChanged).toHaveBeenCalledWith(saved);
    expect(pill().textContent).toBe("Set by you");
    expect(field().value).toBe("");
    expect(screen.queryByText("Halo Campaign Evolved found.")).toBeNull();
    expect(useButton()).toBeNull();
  });

  it("stores the typed text when the check resolved no root", async () => {
    fake.handle("check_install_path", () => pathCheck({ resolved: null }));
    fake.handle("set_install_path", () => installStatus({ source: "manual" }));
    await shown(installStatus());
    type(" /games/Halo ");
    fireEvent.click(await screen.findByRole("button", { name: "Use this folder" }));
    await act(async () => {});
    expect(fake.called("set_install_path")).toEqual([{ path: "/games/Halo" }]);
  });

  it("'Detect automatically instead' stores null", async () => {
    fake.handle("set_install_path", () => installStatus());
    const onChanged = vi.fn();
    await shown(installStatus({ source: "manual", manual_path: "/games/Halo" }), onChanged);
    fireEvent.click(screen.getByRole("button", { name: "Detect automatically instead" }));
    await act(async () => {});
    expect(fake.called("set_install_path")).toEqual([{ path: null }]);
    expect(pill().textContent).toBe("Detected automatically");
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it("a failed save shows its text and keeps the typed text and the check", async () => {
    fake.handle("check_install_path", () => pathCheck({ message: "Halo Campaign Evolved found here." }));
    fake.handle("set_install_path", () => Promise.reject("Permission denied (os error 13)"));
    const onChanged = vi.fn();
    await shown(installStatus(), onChanged);
    type("/games/Halo Campaign Evolved");
    fireEvent.click(await screen.findByRole("button", { name: "Use this folder" }));
    expect(await screen.findByText("Permission denied (os error 13)")).toBeTruthy();
    expect(field().value).toBe("/games/Halo Campaign Evolved");
    expect(screen.getByText("Halo Campaign Evolved found here.")).toBeTruthy();
    expect((useButton() as HTMLButtonElement).disabled).toBe(false);
    expect(onChanged).not.toHaveBeenCalled();
  });
});
