// A stand-in for the hub behind `hub_api` in unit tests: routes "METHOD /path" (the path without
// its query) to replies, and records every request with its query as the page sent it.
import type { HubApiReply } from "../bridge";
import type { FakeShell } from "./fakeShell";

export interface HubRequest {
  method: string;
  path: string;
  /** The query's names and values, in the order sent. */
  query: [string, string][];
  body: unknown;
}

export type HubRoute = (request: HubRequest) => HubApiReply | Promise<HubApiReply>;

export function fakeHubApi(fake: FakeShell, routes: Record<string, HubRoute> = {}) {
  const requests: HubRequest[] = [];
  const table = new Map(Object.entries(routes));
  fake.handle("hub_api", ({ method, path, body }) => {
    const [bare, query = ""] = path.split("?");
    const request: HubRequest = {
      method,
      path: bare,
      query: query === "" ? [] : [...new URLSearchParams(query).entries()],
      body,
    };
    requests.push(request);
    const route = table.get(`${method} ${bare}`);
    if (!route) return { status: 404, body: { error: "not_found" } };
    return route(request);
  });
  return {
    requests,
    route(key: string, handler: HubRoute) {
      table.set(key, handler);
    },
    /** The requests of one route. */
    of: (key: string) => requests.filter((r) => `${r.method} ${r.path}` === key),
  };
}

export const ok = (body: unknown): HubApiReply => ({ status: 200, body });

/**
 * A route whose answers can be held back: while `holding` is set, a request gets the answer it
 * would get now, but only once `release()` is called; other requests pass at once.
 */
export function heldRoute(answer: HubRoute) {
  const waiting: (() => void)[] = [];
  const gate = {
    holding: false,
    route: (request: HubRequest): Promise<HubApiReply> => {
      const reply = Promise.resolve(answer(request));
      if (!gate.holding) return reply;
      return new Promise((resolve) => waiting.push(() => resolve(reply)));
    },
    /** Answers every held request. */
    release() {
      for (const answer of waiting.splice(0)) answer();
    },
  };
  return gate;
}
