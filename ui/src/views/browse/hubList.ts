// A paged hub list of Browse Hub: reloads from the start whenever its query changes, appends
// pages on "Load more", and keeps only the answer of the newest request, so a slow page of an
// older query never shows. A failure keeps the list and holds the error text.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { useRequestCounter } from "../../requestCounter";

export interface HubList<T> {
  items: readonly T[];
  cursor: string | null;
  loading: boolean;
  error: string | null;
  /** What the newest failed load rejected with (the `HubError` or the back end's text). */
  reason: unknown;
  loadMore(): void;
}

/** How long the search text must rest before it is used. */
export const SEARCH_SETTLE_MS = 250;

/** The text, trimmed, once it has not changed for `ms`. */
export function useSettled(text: string, ms: number = SEARCH_SETTLE_MS): string {
  const [settled, setSettled] = useState(text.trim());
  useEffect(() => {
    const timer = window.setTimeout(() => setSettled(text.trim()), ms);
    return () => window.clearTimeout(timer);
  }, [text, ms]);
  return settled;
}

/**
 * `fetchPage(cursor)` asks for one page of the current query (`key` names that query: a change
 * of it reloads the list from the start).
 */
export function useHubList<T>(
  key: string,
  fetchPage: (cursor: string | null) => Promise<{ items: T[]; next: string | null }>,
): HubList<T> {
  const requests = useRequestCounter();
  const [items, setItems] = useState<readonly T[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [reason, setReason] = useState<unknown>(null);
  const fetcher = useRef(fetchPage);
  fetcher.current = fetchPage;
  const held = useRef<string | null>(null);

  const load = useCallback(
    async (more: boolean) => {
      const request = requests.next();
      setLoading(true);
      try {
        const page = await fetcher.current(more ? held.current : null);
        if (!requests.isLatest(request)) return;
        setItems((list) => (more ? [...list, ...page.items] : page.items));
        held.current = page.next;
        setCursor(page.next);
        setError(null);
        setReason(null);
      } catch (failure) {
        if (!requests.isLatest(request)) return;
        setError(errorText(failure));
        setReason(failure);
      }
      setLoading(false);
    },
    [requests],
  );

  useEffect(() => {
    load(false);
  }, [key, load]);
  useEffect(() => () => requests.invalidate(), [requests]);

  const loadMore = useCallback(() => {
    load(true);
  }, [load]);
  return { items, cursor, loading, error, reason, loadMore };
}
