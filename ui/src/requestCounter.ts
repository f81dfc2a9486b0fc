// Numbered requests for list views: each load takes the next number, and only the answer of the
// newest load is kept, so a slow answer to an older query never replaces a newer one.
import { useRef } from "react";

export interface RequestCounter {
  /** Starts a request: its number, which makes every earlier number stale. */
  next(): number;
  /** Whether the request of that number is still the newest. */
  isLatest(request: number): boolean;
  /** Makes every started request stale (a view that leaves, or a reset). */
  invalidate(): void;
}

export function createRequestCounter(): RequestCounter {
  let latest = 0;
  return {
    next: () => ++latest,
    isLatest: (request) => request === latest,
    invalidate: () => {
      latest++;
    },
  };
}

/** One counter for the life of the component. */
export function useRequestCounter(): RequestCounter {
  const counter = useRef<RequestCounter | null>(null);
  if (!counter.current) counter.current = createRequestCounter();
  return counter.current;
}
