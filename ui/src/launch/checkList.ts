// The check list of the launch guard: the "preflight-progress" rows merged by key, with a row
// whose key extends another row's key ("code:{id}" under "code") nested under that row.
import type { PreflightRow } from "../bridge";

export interface CheckEntry {
  row: PreflightRow;
  /** The key of the row this one is nested under, or null for a top-level row. */
  parent: string | null;
}

/**
 * The list with `row` merged in: a known key is replaced in place (keeping its parent); a key
 * whose text before its last ":" names a listed row goes after that row's children, as its
 * child; any other row goes at the end.
 */
export function mergeCheckRow(list: readonly CheckEntry[], row: PreflightRow): CheckEntry[] {
  const at = list.findIndex((e) => e.row.key === row.key);
  if (at >= 0) {
    const next = list.slice();
    next[at] = { row, parent: list[at].parent };
    return next;
  }
  const colon = row.key.lastIndexOf(":");
  const parentKey = colon >= 0 ? row.key.slice(0, colon) : null;
  const parentAt = parentKey === null ? -1 : list.findIndex((e) => e.row.key === parentKey);
  if (parentAt < 0) return [...list, { row, parent: null }];
  // Past the parent's whole subtree, so the children of its children stay with them.
  const parents = new Map(list.map((e) => [e.row.key, e.parent]));
  const under = (key: string) => {
    for (let p = parents.get(key) ?? null; p !== null; p = parents.get(p) ?? null) {
      if (p === parentKey) return true;
    }
    return false;
  };
  let end = parentAt + 1;
  while (end < list.length && under(list[end].row.key)) end++;
  return [...list.slice(0, end), { row, parent: parentKey }, ...list.slice(end)];
}

export const SETTLED = new Set(["ok", "warn", "fail"]);

/** The groups of the list in the order they are shown, with their titles. */
export const CHECK_GROUPS: readonly { id: string; title: string }[] = [
  { id: "updates", title: "Updates" },
  { id: "files", title: "Installed files" },
  { id: "mods", title: "Other mods" },
];
