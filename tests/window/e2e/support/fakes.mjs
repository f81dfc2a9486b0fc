// Fake servers of the maker's services (the hub, the release server, the site) for the browser
// tests: small Node HTTP servers on 127.0.0.1 with an ephemeral port, answering from a table of
// routes. Every request is recorded.
//
//   const hub = await startFakeServer({
//     "GET /api/v1/maps/B30": () => ({ json: { slug: "blood-gulch" } }),
//     "GET /api/v1/auth/me": () => ({ status: 401, json: { error: "unauthorized" } }),
//   });
//   ... TALVORN_HUB_URL: hub.url + "/api/v1" ...
//   await hub.close();

import { createServer } from "node:http";

/**
 * Routes are "METHOD /path" (the path without its query) mapped to a handler that gets the
 * request {method, path, query, headers, body (Buffer), json (parsed body or undefined)} and
 * answers {status (default 200), json | body (Buffer or text), headers} (or a promise of it).
 * A request no route names gets 404 with {"error": "not_found"}.
 */
export async function startFakeServer(routes = {}) {
  const table = new Map(Object.entries(routes));
  const requests = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, "http://127.0.0.1");
    let json;
    try {
      json = body.length ? JSON.parse(body.toString("utf8")) : undefined;
    } catch {
      json = undefined;
    }
    const request = {
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      body,
      json,
    };
    requests.push(request);
    const handler = table.get(`${req.method} ${url.pathname}`);
    let answer;
    try {
      answer = handler
        ? await handler(request)
        : { status: 404, json: { error: "not_found", message: `No route ${url.pathname}` } };
    } catch (error) {
      answer = { status: 500, json: { error: "fake_failed", message: String(error) } };
    }
    const headers = { ...(answer.headers ?? {}) };
    let payload = answer.body ?? "";
    if (answer.json !== undefined) {
      payload = JSON.stringify(answer.json);
      headers["Content-Type"] ??= "application/json";
    }
    res.writeHead(answer.status ?? 200, headers);
    res.end(payload);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    /** Adds or replaces a route. */
    route(key, handler) {
      table.set(key, handler);
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}

/**
 * Wraps a route so that its answers wait for the test: `asked()` tells whether a request came,
 * and `release()` lets every waiting and later request through.
 */
export function heldRoute(handler) {
  let asked = false;
  let release;
  const held = new Promise((resolve) => (release = resolve));
  return {
    route: async (request) => {
      asked = true;
      await held;
      return handler(request);
    },
    asked: () => asked,
    release: () => release(),
  };
}
