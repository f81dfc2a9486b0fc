// A stand-in for the shell's `window.__TALVORN__` in unit tests: answers commands from handlers,
// records every call, and pushes events to the page's listeners. A handler's thrown or rejected
// value becomes the command's rejection, as the shell passes it.
import type { CommandArgs, CommandName, CommandResult, ShellInterface } from "../bridge";

type Handler<K extends CommandName> = (
  args: CommandArgs<K>,
) => CommandResult<K> | Promise<CommandResult<K>>;
export type Handlers = { [K in CommandName]?: Handler<K> };

export interface FakeShell {
  shell: ShellInterface;
  /** Every command call, in order. */
  calls: { name: string; args: unknown }[];
  /** Plug-in calls (dialogs, opener, updater), in order. */
  plugins: { name: string; args: unknown }[];
  handle<K extends CommandName>(name: K, handler: Handler<K>): void;
  /** Sends an event to every listener of that name. */
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  /** The arguments of every call of that command (of all commands without a name), in order. */
  called(name?: string): unknown[];
  uninstall(): void;
}

export function installFakeShell(handlers: Handlers = {}): FakeShell {
  const table = new Map<string, (args: unknown) => unknown>(
    Object.entries(handlers) as [string, (args: unknown) => unknown][],
  );
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: { name: string; args: unknown }[] = [];
  const plugins: { name: string; args: unknown }[] = [];
  const plugin = (name: string, args: unknown, answer: unknown = null) => {
    plugins.push({ name, args });
    return Promise.resolve(answer);
  };

  const shell: ShellInterface = {
    invoke(name, args) {
      calls.push({ name, args });
      const handler = table.get(name);
      if (!handler) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      return () => set!.delete(entry);
    },
    dialog: {
      message: (text, options) => plugin("dialog|message", { text, ...options }) as Promise<null>,
      open: (options) => plugin("dialog|open", options) as Promise<string | null>,
      save: (options) => plugin("dialog|save", options) as Promise<string | null>,
    },
    opener: {
      openUrl: (url) => plugin("opener|open_url", { url }) as Promise<null>,
      revealItemInDir: (path) => plugin("opener|reveal_item_in_dir", { path }) as Promise<null>,
    },
    app: { getVersion: () => plugin("app|version", {}, "0.17.0") as Promise<string> },
    updater: {
      check: () => plugin("updater|check", {}) as Promise<null>,
      downloadAndInstall: () => plugin("updater|download_and_install", {}) as Promise<null>,
    },
  };

  const previous = window.__TALVORN__;
  window.__TALVORN__ = shell;
  return {
    shell,
    calls,
    plugins,
    handle(name, handler) {
      table.set(name, handler as (args: unknown) => unknown);
    },
    emit(event, payload = null) {
      for (const handler of Array.from(listeners.get(event) ?? [])) handler(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    called: (name) => calls.filter((c) => name === undefined || c.name === name).map((c) => c.args),
    uninstall() {
      window.__TALVORN__ = previous;
    },
  };
}
