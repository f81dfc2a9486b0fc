// The mod's screenshot and video strip, and the full-window viewer it opens.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type TouchEvent } from "react";
import { errorText } from "../../bridge";
import { absolute, hubFailureText } from "../../hub/client";
import { useHub } from "../../hub/HubProvider";
import { ClockIcon, ErrorNote, EyeIcon, PlayIcon } from "../../components";
import { useRequestCounter } from "../../requestCounter";

export interface MediaItem {
  id: string;
  url: string;
  alt_text?: string | null;
  kind?: string | null;
  view_count?: number | null;
  status?: string | null;
  uploader?: string | null;
  uploader_id?: string | null;
}

/** Approved items and items without a status are public: they count views and show them. */
const isPublic = (item: MediaItem) => !item.status || item.status === "approved";

/** The index `delta` steps from `index` among `count` items, wrapping around. */
export function stepIndex(index: number, delta: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}

/**
 * The step a finished swipe asks for: +1 (next) for a swipe left, -1 for a swipe right, 0 when
 * it moved 60 pixels or less sideways, more up or down than sideways, or there is only one item.
 */
export function swipeStep(dx: number, dy: number, count: number): number {
  if (count < 2 || Math.abs(dx) <= 60 || Math.abs(dx) <= Math.abs(dy)) return 0;
  return dx < 0 ? 1 : -1;
}

export function Gallery({ slug }: { slug: string }) {
  const hub = useHub();
  const userId = hub.user?.id ?? null;
  const [items, setItems] = useState<MediaItem[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const seen = useRef(new Set<string>());

  // Only the newest load may store its answer: one asked before a sign-in change can answer last
  // and would bring back the earlier user's own unapproved items.
  const requests = useRequestCounter();
  const load = useCallback(async () => {
    const asked = requests.next();
    try {
      const answer = await hub.client.listMedia(slug);
      if (!requests.isLatest(asked)) return;
      const list = Array.isArray(answer?.media) ? (answer.media as MediaItem[]) : [];
      setItems(list.map((item) => ({ ...item, url: absolute(item.url) })));
      setLoadError(null);
    } catch (reason) {
      // The strip keeps what it shows; with nothing shown, the failure is told apart from an
      // empty gallery.
      if (requests.isLatest(asked)) setLoadError(hubFailureText(reason));
    }
  }, [hub.client, slug, requests]);

  useEffect(() => {
    load();
  }, [load, userId]);

  const shownItem = open === null ? undefined : items[open];
  useEffect(() => {
    if (!shownItem || !isPublic(shownItem) || seen.current.has(shownItem.id)) return;
    const id = shownItem.id;
    seen.current.add(id);
    hub.client.recordMediaView(id).then(
      (answer) => {
        if (typeof answer?.views !== "number") return;
        setItems((list) => list.map((item) => (item.id === id ? { ...item, view_count: answer.views } : item)));
      },
      () => {},
    );
  }, [shownItem, hub.client]);

  const remove = async (item: MediaItem) => {
    try {
      await hub.client.deleteMedia(item.id);
      setError(null);
      await load();
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  return (
    <section className="gallery">
      {items.length === 0 ? (
        loadError !== null ? (
          <p className="text-red">{`Could not load the screenshots: ${loadError}`}</p>
        ) : (
          <p className="dim">No screenshots yet.</p>
        )
      ) : (
        <ul className="gallery-strip">
          {items.map((item, i) => (
            <li key={item.id} className="gallery-item" data-testid="gallery-item">
              <button
                type="button"
                className="gallery-thumb"
                aria-label={item.alt_text || `Item ${i + 1}`}
                onClick={() => setOpen(i)}
              >
                {item.kind === "video" ? (
                  <>
                    {/* An address `absolute` refused is empty; "#t=0.1" alone would load the page. */}
                    {item.url && <video src={item.url + "#t=0.1"} preload="metadata" muted />}
                    <PlayIcon size={28} className="gallery-play" />
                  </>
                ) : (
                  item.url && <img src={item.url} alt="" loading="lazy" />
                )}
              </button>
              {isPublic(item) ? (
                <span className="gallery-views">
                  <EyeIcon size={14} /> {item.view_count ?? 0}
                </span>
              ) : item.status === "pending" ? (
                <span
                  className="gallery-status tv-badge tv-badge-amber"
                  title="Visible only to you until a moderator approves it."
                >
                  <ClockIcon size={12} /> awaiting review
                </span>
              ) : (
                <span className="gallery-status tv-badge tv-badge-red" title="A moderator rejected this item. Only you can see it.">
                  rejected
                </span>
              )}
              {userId && item.uploader_id === userId && item.status !== "approved" && (
                <button
                  type="button"
                  className="gallery-remove"
                  aria-label={`Remove ${item.alt_text ?? ""}`}
                  onClick={() => remove(item)}
                >
                  ×
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {error && <ErrorNote>{error}</ErrorNote>}
      {open !== null && shownItem && (
        <MediaViewer items={items} index={open} onIndex={setOpen} onClose={() => setOpen(null)} />
      )}
    </section>
  );
}

export function MediaViewer({
  items,
  index,
  onIndex,
  onClose,
}: {
  items: readonly MediaItem[];
  index: number;
  onIndex(index: number): void;
  onClose(): void;
}) {
  const item = items[index];
  const count = items.length;
  const closeButton = useRef<HTMLButtonElement>(null);
  const touch = useRef<{ x: number; y: number } | null>(null);

  const step = useCallback((delta: number) => onIndex(stepIndex(index, delta, count)), [index, count, onIndex]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
      else if (event.key === "ArrowRight" && count > 1) step(1);
      else if (event.key === "ArrowLeft" && count > 1) step(-1);
      else return;
      event.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose, step, count]);

  // The page behind stays put, and focus comes back to where it was. The frame's main area is
  // what scrolls (the document itself never does); outside the frame, the body.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const scroller = document.querySelector<HTMLElement>("main.main") ?? document.body;
    const overflow = scroller.style.overflow;
    scroller.style.overflow = "hidden";
    closeButton.current?.focus();
    return () => {
      scroller.style.overflow = overflow;
      before?.focus?.();
    };
  }, []);

  const onTouchStart = (event: TouchEvent) => {
    const t = event.touches[0];
    touch.current = t ? { x: t.clientX, y: t.clientY } : null;
  };
  const onTouchEnd = (event: TouchEvent) => {
    const start = touch.current;
    const t = event.changedTouches[0];
    touch.current = null;
    if (!start || !t) return;
    const delta = swipeStep(t.clientX - start.x, t.clientY - start.y, count);
    if (delta !== 0) step(delta);
  };

  const text = item.alt_text ?? "";
  let caption = text;
  if (item.uploader) caption += ` — ${item.uploader}`;
  if (isPublic(item)) caption += ` · ${item.view_count ?? 0} views`;
  if (count > 1) caption += ` · ${index + 1} of ${count}`;

  return (
    <div
      className="viewer-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label={text}
      onClick={(event) => event.target === event.currentTarget && onClose()}
      onTouchStart={onTouchStart}
      onTouchEnd={onTouchEnd}
    >
      {item.kind === "video" ? (
        <video className="viewer-media" src={item.url || undefined} controls autoPlay playsInline />
      ) : (
        <img className="viewer-media" src={item.url} alt={text} />
      )}
      <p className="viewer-caption">{caption}</p>
      <div className="viewer-controls">
        {count > 1 && (
          <button type="button" onClick={() => step(-1)}>
            Previous
          </button>
        )}
        <button type="button" ref={closeButton} onClick={onClose}>
          Close
        </button>
        {count > 1 && (
          <button type="button" onClick={() => step(1)}>
            Next
          </button>
        )}
      </div>
    </div>
  );
}
