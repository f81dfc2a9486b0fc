// The comment thread of one mod: the composer, replies to any depth, and deleting.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { errorText } from "../../bridge";
import { absolute } from "../../hub/client";
import { useHub } from "../../hub/HubProvider";
import { Avatar, Button, ChatIcon, ErrorNote, UserLink } from "../../components";
import { formatRelativeTime } from "../../format";
import { canDelete, commentTree, liveCount, postErrorText, type CommentNode, type HubComment } from "./community";
import { useRequestCounter } from "../../requestCounter";

const MAX_TEXT = 8192;

export function Comments({ slug }: { slug: string }) {
  const hub = useHub();
  const [comments, setComments] = useState<HubComment[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [replyTo, setReplyTo] = useState<HubComment | null>(null);
  const [posting, setPosting] = useState(false);
  const postingRef = useRef(false);
  // Only the newest load may store its answer: an older one (another slug, or the reload of an
  // earlier delete) can answer last and would bring back what a later change removed.
  const requests = useRequestCounter();

  const load = useCallback(async () => {
    const asked = requests.next();
    try {
      const answer = await hub.client.listComments(slug);
      if (!requests.isLatest(asked)) return;
      setComments(Array.isArray(answer?.comments) ? (answer.comments as HubComment[]) : []);
      setError(null);
    } catch (reason) {
      if (requests.isLatest(asked)) setError(errorText(reason));
    }
  }, [hub.client, slug, requests]);

  useEffect(() => {
    setComments([]);
    setReplyTo(null);
    load();
  }, [slug, load]);

  const post = async () => {
    const body = text.trim();
    if (!body || postingRef.current) return;
    postingRef.current = true;
    setPosting(true);
    try {
      await hub.client.postComment(slug, body, replyTo?.id);
      setText("");
      setReplyTo(null);
      setError(null);
      await load();
    } catch (reason) {
      setError(postErrorText(reason));
    } finally {
      postingRef.current = false;
      setPosting(false);
    }
  };

  const remove = async (comment: HubComment) => {
    try {
      await hub.client.deleteComment(comment.id);
      await load();
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const composer = (placeholder: string, focus: boolean) => (
    <Composer
      text={text}
      placeholder={placeholder}
      focus={focus}
      posting={posting}
      onChange={setText}
      onPost={post}
    />
  );

  const renderNode = (node: CommentNode) => {
    const { comment } = node;
    const replying = replyTo?.id === comment.id;
    return (
      <li key={comment.id} className="comment" data-testid="comment" data-id={comment.id}>
        <div className="comment-head">
          <Avatar size="xs" src={comment.deleted ? null : absolute(comment.author_avatar) || null} />
          {comment.deleted ? (
            <span className="comment-author">[deleted]</span>
          ) : (
            <UserLink id={comment.author_id}>{comment.author || "unknown"}</UserLink>
          )}
          <span className="dim">{formatRelativeTime(comment.created_at)}</span>
        </div>
        <p className="plain-text">{comment.deleted ? "This comment was deleted." : comment.body_md}</p>
        {hub.user && !comment.deleted && (
          <div className="comment-actions">
            <button type="button" className="link-button" onClick={() => setReplyTo(replying ? null : comment)}>
              Reply
            </button>
            {canDelete(hub.user, comment) && (
              <button type="button" className="link-button" onClick={() => remove(comment)}>
                Delete
              </button>
            )}
          </div>
        )}
        {replying && hub.user && composer(`Reply to ${comment.author || "unknown"}…`, true)}
        {node.replies.length > 0 && <ul className="comment-replies">{node.replies.map(renderNode)}</ul>}
      </li>
    );
  };

  return (
    <section className="mod-comments">
      <h2 className="mod-heading">
        <ChatIcon size={16} /> {`Comments (${liveCount(comments)})`}
      </h2>
      {error && <ErrorNote>{error}</ErrorNote>}
      {hub.user ? (
        !replyTo && composer("Add a comment…", false)
      ) : (
        <p>
          <button type="button" className="link-button link-gold" onClick={hub.signIn}>
            Sign in
          </button>{" "}
          to join the discussion.
        </p>
      )}
      <ul className="comment-thread">{commentTree(comments).map(renderNode)}</ul>
    </section>
  );
}

function Composer({
  text,
  placeholder,
  focus,
  posting,
  onChange,
  onPost,
}: {
  text: string;
  placeholder: string;
  focus: boolean;
  posting: boolean;
  onChange(text: string): void;
  onPost(): void;
}) {
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focus) field.current?.focus();
  }, [focus, placeholder]);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter") {
      event.preventDefault();
      onPost();
    }
  };
  return (
    <div className="comment-composer">
      <input
        ref={field}
        type="text"
        value={text}
        maxLength={MAX_TEXT}
        placeholder={placeholder}
        aria-label={placeholder}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <Button size="sm" disabled={posting || text.trim() === ""} onClick={onPost}>
        Post
      </Button>
    </div>
  );
}
