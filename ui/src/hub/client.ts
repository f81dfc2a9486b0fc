// The page's hub client. Every request travels through the back end's `hub_api` command, which
// adds the hub's address (its root already ends in /api/v1) and the stored sign-in key; the page
// only names a method, a path below that root, a query and a JSON body.
import { errorText, invoke, type HubUser } from "../bridge";
import { siteRoot } from "../config";

/** A hub reply with a status outside 200–299. */
export class HubError extends Error {
  readonly status: number;
  readonly code: string;
  /** The seconds the hub asked to wait (Retry-After), when it said. */
  readonly retryAfter: number | null;

  constructor(status: number, code: string, message: string, retryAfter: number | null = null) {
    super(message);
    this.name = "HubError";
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }

  /** The hub wants a (fresh) sign-in for this request. */
  get needsAuth(): boolean {
    return this.status === 401 || this.status === 403;
  }
}

export type HubMethod = "GET" | "POST" | "PUT" | "DELETE";

/** Query values in the order they are sent; absent values and empty texts are left out. */
export type QueryValue = string | number | boolean | null | undefined;
export type Query = readonly (readonly [string, QueryValue])[];

/** "name=value&..." with both parts percent-encoded; booleans as "1" or "0". */
export function buildQuery(query: Query): string {
  const pairs: string[] = [];
  for (const [name, value] of query) {
    if (value === undefined || value === null || value === "") continue;
    const text = typeof value === "boolean" ? (value ? "1" : "0") : String(value);
    pairs.push(`${encodeURIComponent(name)}=${encodeURIComponent(text)}`);
  }
  return pairs.length === 0 ? "" : "?" + pairs.join("&");
}

/** A path parameter (slug, id, code) as one percent-encoded segment. */
export const segment = (value: string | number) => encodeURIComponent(String(value));

function member(body: unknown, key: string): string | undefined {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return undefined;
  const value = (body as Record<string, unknown>)[key];
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** How the text of a 429 begins. */
export const BUSY_LEAD = "The hub is busy: ";

/** What a 429 tells the player: the hub was reached, and how long it asks to be left alone. */
export function busyText(retryAfter: number | null | undefined): string {
  return typeof retryAfter === "number" && Number.isFinite(retryAfter) && retryAfter >= 0
    ? `${BUSY_LEAD}try again in ${Math.ceil(retryAfter)} s`
    : `${BUSY_LEAD}try again shortly`;
}

/** The `HubError` of a reply outside 2xx, with the wait a Retry-After asked for. */
export function hubErrorOf(status: number, body: unknown, retryAfter: number | null = null): HubError {
  const code = member(body, "error");
  const message = member(body, "message") ?? code ?? `Hub returned ${status}`;
  return new HubError(status, code ?? "http_error", message, retryAfter);
}

/**
 * A failed hub load as a short text: a 429 by the wait it asks for (the hub was reached, and
 * "too many requests" gives the player nothing to act on); anything else its own text.
 */
export function hubFailureText(reason: unknown): string {
  if (reason instanceof HubError && reason.status === 429) return busyText(reason.retryAfter);
  return errorText(reason);
}

const UNREACHABLE = "Cannot reach the hub: ";

/**
 * A failed hub list, as the list says it: a 429 says the hub is busy; anything else could not
 * reach the hub, with the cause once ("Cannot reach the hub: " of the back end's text dropped).
 * `what` names what keeps working ("mods", "maps").
 */
export function offlineText(reason: unknown, what: string): string {
  const tail = `Installed ${what} keep working offline.`;
  if (reason instanceof HubError && reason.status === 429) return `${busyText(reason.retryAfter)}. ${tail}`;
  const text = errorText(reason);
  const cause = text.startsWith(UNREACHABLE) ? text.slice(UNREACHABLE.length) : text;
  return `Could not reach the hub (${cause}). ${tail}`;
}

/**
 * Sends one request through `hub_api`: a 2xx reply answers its body, any other rejects with a
 * `HubError`. A rejection of `hub_api` itself (no connection, a refused path) stays its plain
 * error text.
 */
export async function call<T = unknown>(
  method: HubMethod,
  path: string,
  { query = [], body }: { query?: Query; body?: unknown } = {},
): Promise<T> {
  const reply = await invoke("hub_api", {
    method,
    path: path + buildQuery(query),
    body: body === undefined ? null : body,
  });
  if (reply.status >= 200 && reply.status <= 299) return reply.body as T;
  throw hubErrorOf(
    reply.status,
    reply.body,
    typeof reply.retry_after === "number" ? reply.retry_after : null,
  );
}

/**
 * An address from the hub as one the page may load: "http://" and "https://" addresses as they
 * are; anything else is a path below the maker's site root ("/" added when missing). A path that
 * would name another host ("//host/...") is refused with an empty text, so a hub field can never
 * point the page at a host of its choosing through a relative address.
 */
export function absolute(address: string | null | undefined, root: string = siteRoot()): string {
  if (!address) return "";
  if (/^https?:\/\//i.test(address)) return address;
  const path = address.startsWith("/") ? address : "/" + address;
  if (path.startsWith("//") || path.startsWith("/\\")) return "";
  try {
    const base = new URL(root);
    const joined = new URL(root + path);
    return joined.origin === base.origin ? joined.href : "";
  } catch {
    return "";
  }
}

// The records the launcher reads of the hub. Fields the page does not read are left untyped.

export interface HubMod {
  id: string;
  slug: string;
  name: string;
  type: string;
  category: string | null;
  summary: string | null;
  cover_url: string | null;
  map_code: string | null;
  nsfw: boolean;
  author: string | null;
  author_avatar: string | null;
  download_count: number;
  rating_mean: number | null;
  rating_count: number;
  [key: string]: unknown;
}

export interface HubMapRelease {
  id: string;
  version: string;
  file_size?: number | null;
}

export interface HubMap {
  code: string;
  slug: string;
  title: string;
  cover_url: string | null;
  modes: string[];
  game?: string | null;
  size?: string | null;
  players_min?: number | null;
  players_max?: number | null;
  vehicles?: boolean | null;
  owner?: string | null;
  official: boolean;
  release?: HubMapRelease | null;
  [key: string]: unknown;
}

/** A multiplayer lobby as the hub lists it. */
export interface HubLobby {
  id: string;
  host: string;
  name: string;
  map_title?: string | null;
  map_code?: string | null;
  game_type: string;
  players: number;
  max_players: number;
  [key: string]: unknown;
}

export interface ModPage {
  mods: HubMod[];
  next_cursor: string | null;
}

export interface MapPage {
  maps: HubMap[];
  next_cursor: string | null;
}

export interface ListModsQuery {
  q?: string;
  category?: string;
  type?: string;
  sort?: string;
  limit?: number;
  cursor?: string | null;
  map?: boolean;
}

export interface SearchMapsQuery {
  q?: string;
  official?: boolean;
  mode?: string;
  size?: string;
  vehicles?: boolean;
  origin?: string;
  game?: string;
  players?: number;
  sort?: string;
  limit?: number;
  cursor?: string | null;
}

export interface ListLobbiesQuery {
  map?: string;
  game_type?: string;
  version?: string;
  has_space?: boolean;
  max_ping?: number;
}

/** Leaves out a text that is empty. */
const nonEmpty = (text: string | undefined) => (text ? text : undefined);

/** The hub operations the launcher uses. */
export class HubClient {
  listMods(q: ListModsQuery = {}) {
    return call<ModPage>("GET", "/mods", {
      query: [
        ["q", q.q],
        ["category", q.category],
        ["type", q.type],
        ["sort", q.sort],
        ["limit", q.limit],
        ["cursor", q.cursor],
        ["map", q.map],
      ],
    });
  }

  getMod(slug: string) {
    return call<Record<string, unknown>>("GET", `/mods/${segment(slug)}`);
  }

  listReleases(slug: string) {
    return call<{ releases: unknown[] }>("GET", `/mods/${segment(slug)}/releases`);
  }

  getReleaseChanges(id: string) {
    return call<{ changes: unknown[]; chunk_count: number }>(
      "GET",
      `/releases/${segment(id)}/changes`,
    );
  }

  searchMaps(q: SearchMapsQuery = {}) {
    return call<MapPage>("GET", "/maps", {
      query: [
        ["q", q.q],
        ["official", q.official],
        ["mode", q.mode],
        ["size", q.size],
        ["vehicles", q.vehicles],
        ["origin", q.origin],
        ["game", q.game],
        ["players", q.players],
        ["sort", q.sort],
        ["limit", q.limit],
        ["cursor", q.cursor],
      ],
    });
  }

  listMaps(q: { official?: boolean; mode?: string } = {}) {
    return this.searchMaps({ official: q.official, mode: q.mode });
  }

  getMap(code: string) {
    return call<HubMap>("GET", `/maps/${segment(code)}`);
  }

  listLobbies(q: ListLobbiesQuery = {}) {
    return call<{ lobbies: HubLobby[] }>("GET", "/lobbies", {
      query: [
        ["map", q.map],
        ["game_type", q.game_type],
        ["version", q.version],
        ["has_space", q.has_space ? "1" : undefined],
        ["max_ping", q.max_ping],
      ],
    });
  }

  listMedia(slug: string) {
    return call<{ media: unknown[] }>("GET", `/mods/${segment(slug)}/media`);
  }

  deleteMedia(id: string) {
    return call<unknown>("DELETE", `/media/${segment(id)}`);
  }

  recordMediaView(id: string) {
    return call<{ views: number }>("POST", `/media/${segment(id)}/view`);
  }

  getRatings(slug: string) {
    return call<Record<string, unknown>>("GET", `/mods/${segment(slug)}/ratings`);
  }

  putRating(slug: string, score: number, reviewMd?: string) {
    const body: Record<string, unknown> = { score };
    if (nonEmpty(reviewMd)) body.review_md = reviewMd;
    return call<unknown>("PUT", `/mods/${segment(slug)}/ratings/me`, { body });
  }

  listComments(slug: string) {
    return call<{ comments: unknown[] }>("GET", `/mods/${segment(slug)}/comments`);
  }

  postComment(slug: string, bodyMd: string, parentId?: string | null) {
    const body: Record<string, unknown> = { body_md: bodyMd };
    if (parentId) body.parent_id = parentId;
    return call<unknown>("POST", `/mods/${segment(slug)}/comments`, { body });
  }

  deleteComment(id: string) {
    return call<unknown>("DELETE", `/comments/${segment(id)}`);
  }

  reportContent(subjectType: string, subjectId: string, reason: string, detail?: string) {
    const body: Record<string, unknown> = {
      subject_type: subjectType,
      subject_id: subjectId,
      reason,
    };
    if (nonEmpty(detail)) body.detail = detail;
    return call<unknown>("POST", "/reports", { body });
  }

  getUserProfile(id: string) {
    return call<Record<string, unknown>>("GET", `/users/${segment(id)}`);
  }

  /** The signed-in user; none (not a failure) when the hub answers 401. */
  async me(): Promise<HubUser | null> {
    try {
      return await call<HubUser>("GET", "/auth/me");
    } catch (reason) {
      if (reason instanceof HubError && reason.status === 401) return null;
      throw reason;
    }
  }
}
