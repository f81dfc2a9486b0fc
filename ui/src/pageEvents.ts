// In-page events: a name dispatched on the page's window when something page-wide changed, for
// every part of the page that shows it to read it again. Each event has its own module.

export interface PageEvent {
  /** Dispatches the event on the page's window. */
  announce(): void;
  /** Calls `handler` on each such event; answers the function that stops it. */
  on(handler: () => void): () => void;
}

export function pageEvent(name: string): PageEvent {
  return {
    announce: () => window.dispatchEvent(new Event(name)),
    on(handler) {
      window.addEventListener(name, handler);
      return () => window.removeEventListener(name, handler);
    },
  };
}
