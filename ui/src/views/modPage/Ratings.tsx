// The ratings panel of one mod: the summary with its five bars, the player's own score and
// review, and the reviews.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { absolute } from "../../hub/client";
import { useHub } from "../../hub/HubProvider";
import { Avatar, Button, ErrorNote, Spinner, UserLink } from "../../components";
import { counted, formatRelativeTime } from "../../format";
import { ratingBars, writeErrorText } from "./community";
import { useRequestCounter } from "../../requestCounter";

const MAX_REVIEW = 8192;

interface Review {
  author_id?: string | null;
  author?: string | null;
  author_avatar?: string | null;
  score: number;
  created_at: string;
  review_md?: string | null;
}

interface Ratings {
  mean: number | null;
  count: number;
  distribution?: Record<string, number> | null;
  mine: number | null;
  reviews?: Review[] | null;
}

export function RatingsPanel({ slug, compact = false }: { slug: string; compact?: boolean }) {
  const hub = useHub();
  const userId = hub.user?.id ?? null;
  const [ratings, setRatings] = useState<Ratings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [writing, setWriting] = useState(false);
  const writingRef = useRef(false);
  const [hover, setHover] = useState<number | null>(null);
  const [editing, setEditing] = useState(false);
  const [review, setReview] = useState("");

  // Only the newest load may store its answer: one asked before a sign-in change (or before a
  // reload after a write) can answer last and would show the earlier user's own score.
  const requests = useRequestCounter();
  const load = useCallback(async () => {
    const asked = requests.next();
    try {
      const answer = (await hub.client.getRatings(slug)) as unknown as Ratings;
      if (!requests.isLatest(asked)) return;
      setRatings(answer);
      setError(null);
    } catch (reason) {
      if (requests.isLatest(asked)) setError(errorText(reason));
    }
  }, [hub.client, slug, requests]);

  useEffect(() => {
    load();
  }, [load, userId]);

  const write = async (score: number, text?: string) => {
    if (writingRef.current) return false;
    writingRef.current = true;
    setWriting(true);
    try {
      await hub.client.putRating(slug, score, text || undefined);
      await load();
      return true;
    } catch (reason) {
      setError(writeErrorText(reason));
      return false;
    } finally {
      writingRef.current = false;
      setWriting(false);
    }
  };

  if (!ratings) {
    return <div className="ratings-box">{error ? <ErrorNote>{error}</ErrorNote> : <Spinner />}</div>;
  }

  const mine = ratings.mine ?? null;
  const lit = hover ?? mine ?? 0;
  const reviews = (ratings.reviews ?? []).slice(0, compact ? 3 : 20);
  const noScore = mine === null;

  const postReview = async () => {
    if (mine === null) return;
    if (await write(mine, review.trim())) {
      setReview("");
      setEditing(false);
    }
  };

  return (
    <div className="ratings">
      <div className="ratings-summary">
        <span className="ratings-mean">{ratings.mean === null || ratings.mean === undefined ? "–" : ratings.mean.toFixed(1)}</span>
        <span className="dim">{counted(ratings.count ?? 0, "rating")}</span>
      </div>
      <div className="ratings-bars">
        {ratingBars(ratings.distribution).map((bar) => (
          <div key={bar.score} className="ratings-bar-row" data-testid="rating-bar">
            <span>{bar.score}</span>
            <span className="ratings-bar">
              <span className="ratings-bar-fill" style={{ width: `${bar.fill * 100}%` }} />
            </span>
            <span>{bar.count}</span>
          </div>
        ))}
      </div>
      {error && <ErrorNote>{error}</ErrorNote>}
      {hub.user ? (
        <div className="ratings-mine">
          <p>{mine !== null ? `Your rating: ${mine}★ — click to change` : "Rate this mod"}</p>
          <div className="ratings-stars" onMouseLeave={() => setHover(null)}>
            {[1, 2, 3, 4, 5].map((n) => (
              <button
                key={n}
                type="button"
                className={n <= lit ? "star star-lit" : "star"}
                aria-label={counted(n, "star")}
                aria-pressed={n === mine}
                disabled={writing}
                onMouseEnter={() => setHover(n)}
                onFocus={() => setHover(n)}
                onBlur={() => setHover(null)}
                onClick={() => write(n)}
              >
                ★
              </button>
            ))}
          </div>
          {editing ? (
            <div className="ratings-editor">
              <textarea
                rows={3}
                autoFocus
                maxLength={MAX_REVIEW}
                value={review}
                aria-label="Review"
                placeholder="What worked, what broke, what it pairs well with…"
                onChange={(event) => setReview(event.target.value)}
              />
              <div className="row-gap">
                <Button
                  size="sm"
                  disabled={writing || review.trim() === "" || noScore}
                  title={noScore ? "Pick a score first" : undefined}
                  onClick={postReview}
                >
                  Post review
                </Button>
                <Button size="sm" tone="neutral" onClick={() => setEditing(false)}>
                  Cancel
                </Button>
              </div>
            </div>
          ) : (
            <button type="button" className="link-button" onClick={() => setEditing(true)}>
              Write a review →
            </button>
          )}
        </div>
      ) : (
        <button type="button" className="link-button link-gold" onClick={hub.signIn}>
          Sign in to rate this mod
        </button>
      )}
      {reviews.length > 0 && (
        <ul className="ratings-reviews">
          {reviews.map((r, i) => (
            <li key={`${r.author_id ?? ""}:${i}`} data-testid="review">
              <div className="comment-head">
                <Avatar size="xs" src={absolute(r.author_avatar) || null} />
                <UserLink id={r.author_id}>{r.author || "unknown"}</UserLink>
                <span className="review-stars" aria-label={`${r.score} of 5`} role="img">
                  {[1, 2, 3, 4, 5].map((n) => (
                    <span key={n} className={n <= r.score ? "star-lit" : undefined} aria-hidden="true">
                      ★
                    </span>
                  ))}
                </span>
                <span className="dim">{formatRelativeTime(r.created_at)}</span>
              </div>
              {r.review_md && <p className="plain-text">{r.review_md}</p>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
