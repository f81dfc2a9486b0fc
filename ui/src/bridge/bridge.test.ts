import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { invoke, listen, NO_SHELL, pickExecutable, pickFolder } from ".";

let fake: FakeShell | null = null;
afterEach(() => fake?.uninstall());

describe("invoke", () => {
  it("passes the named arguments (an empty object when there are none)", async () => {
    fake = installFakeShell({ toggle_mod: () => null, get_mods: () => [] });
    await invoke("toggle_mod", { name: "Halo", enabled: false });
    await invoke("get_mods");
    expect(fake.calls).toEqual([
      { name: "toggle_mod", args: { name: "Halo", enabled: false } },
      { name: "get_mods", args: {} },
    ]);
  });

  it.each([
    ["a text, as it came", "Game not found", "Game not found"],
    ["an Error, as its message", new Error("the shell is not reachable"), "the shell is not reachable"],
    ["any other value, as JSON", { code: 7 }, '{"code":7}'],
  ])("rejects with %s", async (_, thrown, text) => {
    fake = installFakeShell({
      launch_game: () => {
        throw thrown;
      },
    });
    await expect(invoke("launch_game")).rejects.toBe(text);
  });

  it("rejects with a text outside the launcher's window", async () => {
    await expect(invoke("get_settings")).rejects.toBe(NO_SHELL);
    expect(listen("transfer", () => {})).toBeTypeOf("function");
  });
});

describe("listen", () => {
  it("delivers each payload until the subscription ends", () => {
    fake = installFakeShell();
    const seen = vi.fn();
    const stop = listen("transfer", seen);
    fake.emit("transfer", { task: "modpack", received: 1, total: null, written: 0 });
    stop();
    fake.emit("transfer", { task: "modpack", received: 2, total: null, written: 0 });
    expect(seen.mock.calls).toEqual([[{ task: "modpack", received: 1, total: null, written: 0 }]]);
  });
});

describe("pickers", () => {
  it("ask for one folder, or one program with the Executable filter", async () => {
    fake = installFakeShell();
    await pickFolder({ title: "Game folder" });
    await pickExecutable();
    expect(fake.plugins).toEqual([
      { name: "dialog|open", args: { title: "Game folder", directory: true } },
      { name: "dialog|open", args: { filters: [{ name: "Executable", extensions: ["exe"] }] } },
    ]);
  });
});
