// The plain rules of the community panels: the comment tree, who may delete, the rating bars.
import { errorText, type HubUser } from "../../bridge";
import { HubError } from "../../hub/client";

export interface HubComment {
  id: string;
  parent_id?: string | null;
  author_id?: string | null;
  author?: string | null;
  author_avatar?: string | null;
  created_at: string;
  body_md?: string | null;
  deleted?: boolean;
}

export interface CommentNode {
  comment: HubComment;
  replies: CommentNode[];
}

/**
 * The thread in the hub's order: top-level comments, each with its replies below it to any depth.
 * A comment whose parent is not in the list is left out (only top-level comments start threads),
 * and so are comments in a parent cycle, which no top-level comment reaches.
 */
export function commentTree(comments: readonly HubComment[]): CommentNode[] {
  const children = new Map<string, HubComment[]>();
  for (const comment of comments) {
    if (!comment.parent_id) continue;
    const list = children.get(comment.parent_id) ?? [];
    list.push(comment);
    children.set(comment.parent_id, list);
  }
  const seen = new Set<string>();
  const grow = (comment: HubComment): CommentNode => {
    seen.add(comment.id);
    const replies = (children.get(comment.id) ?? []).filter((c) => !seen.has(c.id)).map(grow);
    return { comment, replies };
  };
  return comments.filter((c) => !c.parent_id).map(grow);
}

/** The number the heading shows: comments that are not deleted. */
export const liveCount = (comments: readonly HubComment[]) => comments.filter((c) => !c.deleted).length;

/** Moderators and admins may delete any comment; a plain user only their own. */
export function canDelete(user: HubUser | null, comment: HubComment): boolean {
  if (!user || comment.deleted) return false;
  return user.role !== "user" || comment.author_id === user.id;
}

/** The text of a failed post: the hub's rate limit gets its own sentence. */
export function postErrorText(reason: unknown): string {
  if (reason instanceof HubError && reason.status === 429) {
    return "You are posting faster than the hub accepts. Try again shortly.";
  }
  return errorText(reason);
}

/** The text of a failed rating write: a refused sign-in gets its own sentence. */
export function writeErrorText(reason: unknown): string {
  if (reason instanceof HubError && reason.needsAuth) return "Sign in again — that write was not accepted.";
  return errorText(reason);
}

/** One bar per score from 5 down to 1: its count and its fill (0–1) over the largest count, at least 1. */
export function ratingBars(distribution: Record<string, number> | null | undefined) {
  const count = (score: number) => {
    const value = distribution?.[String(score)];
    return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
  };
  const largest = Math.max(1, ...[1, 2, 3, 4, 5].map(count));
  return [5, 4, 3, 2, 1].map((score) => ({ score, count: count(score), fill: count(score) / largest }));
}
