// The mod card: one hub mod in a list (Browse Hub, the user page). The whole card opens the mod
// page (pointer, Enter or Space); presses inside the caller's action area do not.
import type { KeyboardEvent, ReactNode } from "react";
import { Avatar, Badge, CoverImage, DownloadIcon, ShieldIcon } from "../../components";
import { formatCompactCount } from "../../format";
import { absolute, type HubMod } from "../../hub/client";

/** "No ratings yet", or the mean with one decimal and the count. */
function Rating({ mean, count }: { mean: number | null; count: number }) {
  if (mean === null || mean === undefined || !count) {
    return <span className="hub-card-rating">No ratings yet</span>;
  }
  return (
    <span className="hub-card-rating">
      <span className="hub-star" aria-hidden="true">
        ★
      </span>
      {` ${mean.toFixed(1)} (${count})`}
    </span>
  );
}

export function TypeBadge({ type }: { type: string }) {
  if (type === "content") {
    return (
      <Badge tone="neutral" title="Game data only — scanned at upload, cannot execute code.">
        data
      </Badge>
    );
  }
  return (
    <Badge
      tone="blue"
      title="Executes code. Ships only from the reviewed, Ed25519-signed talvorn-core set."
    >
      <ShieldIcon size={12} />
      {type === "script" ? "signed script" : "signed native"}
    </Badge>
  );
}

const stop = (event: { stopPropagation(): void }) => event.stopPropagation();

export function ModCard({
  mod,
  badges,
  actions,
  onSelect,
}: {
  mod: HubMod;
  /** Badges after the card's own. */
  badges?: ReactNode;
  /** The action area at the right. */
  actions?: ReactNode;
  onSelect?(): void;
}) {
  const cover = absolute(mod.cover_url);
  const onKeyDown = (event: KeyboardEvent) => {
    if (!onSelect || event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onSelect();
    }
  };
  return (
    <div
      className={onSelect ? "hub-card hub-card-select" : "hub-card"}
      data-testid="mod-card"
      data-slug={mod.slug}
      role={onSelect ? "button" : undefined}
      tabIndex={onSelect ? 0 : undefined}
      onClick={onSelect}
      onKeyDown={onKeyDown}
    >
      {cover && (
        <CoverImage
          className="hub-card-cover"
          src={cover}
          placeholder={<span className="hub-card-cover hub-card-cover-empty" aria-hidden="true" />}
        />
      )}
      <div className="hub-card-body">
        <div className="hub-card-line">
          <span className="hub-card-name">{mod.name}</span>
          <TypeBadge type={mod.type} />
          {mod.map_code && (
            <Badge tone="gold" title="Map codename">
              <span className="mono">{mod.map_code}</span>
            </Badge>
          )}
          {mod.category && <Badge tone="neutral">{mod.category}</Badge>}
          {mod.nsfw && <Badge tone="red">nsfw</Badge>}
          {badges}
        </div>
        <p className="hub-card-summary">{mod.summary || "No summary."}</p>
        <div className="hub-card-foot">
          <Avatar size="xs" src={absolute(mod.author_avatar) || null} />
          <span>{mod.author}</span>
          <span className="hub-card-downloads">
            <DownloadIcon size={12} /> {formatCompactCount(mod.download_count ?? 0)}
          </span>
          <Rating mean={mod.rating_mean} count={mod.rating_count} />
        </div>
      </div>
      {actions && (
        <div className="hub-card-actions" onClick={stop} onKeyDown={stop}>
          {actions}
        </div>
      )}
    </div>
  );
}
