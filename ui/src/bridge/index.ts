// The page's one way to the back end: the script interface `window.__TALVORN__` that the window
// (and the browser test bridge) installs before the page runs. Nothing else in the page touches
// it. Commands are typed by name (commands.ts); a command's promise rejects with its error text,
// always a plain string.
import type { PageConfig } from "./types";
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from "./commands";

export type * from "./commands";
export type * from "./types";

/** A file filter of a picker: a name and extensions without the dot. */
export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

/** What the self-updater's check found: the page reads only `version`. */
export interface LauncherUpdate {
  version: string;
  [key: string]: unknown;
}

/** The self-updater's progress messages during a download, in this order. */
export type UpdaterEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The interface object the shell installs (see the shell's page interface). */
export interface ShellInterface {
  /** The deployment values (the maker's site, the chat invite, ...); see ../config.ts. */
  config?: PageConfig;
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  dialog: {
    message(text: string, options?: { title?: string; kind?: string }): Promise<null>;
    open(options: OpenDialogOptions): Promise<string | null>;
    save(options: { title?: string; defaultPath?: string; filters?: FileFilter[] }): Promise<
      string | null
    >;
  };
  opener: {
    openUrl(address: string): Promise<null>;
    revealItemInDir(path: string): Promise<null>;
  };
  app: { getVersion(): Promise<string> };
  updater: {
    check(): Promise<LauncherUpdate | null>;
    downloadAndInstall(onEvent: (event: UpdaterEvent) => void): Promise<null>;
  };
}

declare global {
  interface Window {
    __TALVORN__?: ShellInterface;
  }
}

/** The deployment values the shell hands the page, or none outside the launcher's window. */
export function pageConfig(): PageConfig | undefined {
  return shell()?.config;
}

/** The rejection when the page runs outside the launcher's window. */
export const NO_SHELL = "The launcher's back end is not reachable from this page";

function shell(): ShellInterface | null {
  return typeof window !== "undefined" && window.__TALVORN__ ? window.__TALVORN__ : null;
}

/** A rejection reason as the plain text the page shows. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined || reason === null) return String(reason);
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

function call<T>(run: (s: ShellInterface) => Promise<unknown>): Promise<T> {
  const s = shell();
  if (!s) return Promise.reject(NO_SHELL);
  let pending: Promise<unknown>;
  try {
    pending = run(s);
  } catch (error) {
    return Promise.reject(errorText(error));
  }
  return pending.then(
    (value) => value as T,
    (reason) => Promise.reject(errorText(reason)),
  );
}

type ArgsParam<K extends CommandName> =
  Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/**
 * Calls a back-end command with its named arguments. Resolves with its JSON answer (null for
 * commands without one); rejects with its error text.
 */
export function invoke<K extends CommandName>(
  name: K,
  ...args: ArgsParam<K>
): Promise<CommandResult<K>> {
  return call((s) => s.invoke(name, args[0] ?? {}));
}

/**
 * Subscribes to a back-end event; the handler gets each payload. Answers the function that ends
 * the subscription (call it when the view leaves the screen).
 */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): () => void {
  const s = shell();
  if (!s) return () => {};
  return s.listen(event, (payload) => handler(payload as Events[E]));
}

/** A folder picker for one folder; resolves with its path, or null when cancelled. */
export function pickFolder(options: { title?: string; defaultPath?: string } = {}) {
  return call<string | null>((s) => s.dialog.open({ ...options, directory: true }));
}

/** A file picker for one program (filter "Executable", extension "exe"); null when cancelled. */
export function pickExecutable(options: { title?: string; defaultPath?: string } = {}) {
  return call<string | null>((s) =>
    s.dialog.open({ ...options, filters: [{ name: "Executable", extensions: ["exe"] }] }),
  );
}

/** Opens a web address in the user's browser (http, https, mailto and tel only). */
export function openUrl(address: string) {
  return call<null>((s) => s.opener.openUrl(address));
}

/** Shows a file or folder in the file manager. */
export function revealItemInDir(path: string) {
  return call<null>((s) => s.opener.revealItemInDir(path));
}

/** The running launcher's version text. */
export function getVersion() {
  return call<string>((s) => s.app.getVersion());
}

/** Asks the self-updater for a newer launcher; null when there is none. */
export function checkForUpdate() {
  return call<LauncherUpdate | null>((s) => s.updater.check());
}

/** Downloads and installs the update the last check found, reporting each step. */
export function downloadAndInstall(onEvent: (event: UpdaterEvent) => void) {
  return call<null>((s) => s.updater.downloadAndInstall(onEvent));
}
