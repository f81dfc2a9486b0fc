// The user page of the frame's open user: profile, statistics and published mods. "← Back" calls
// closeUser.
import { useEffect, useState } from "react";
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import { absolute, hubFailureText, segment, type HubMod } from "../hub/client";
import { useHub } from "../hub/HubProvider";
import { Avatar, Badge, ErrorNote, Spinner } from "../components";
import { counted, formatCompactCount, formatMonthYear } from "../format";
import { ModCard } from "./browse/ModCard";
import { PageTop } from "./modPage/PageTop";
import "./view.css";
import "./browse/browse.css";
import "./modPage/modPage.css";

interface UserProfile {
  user: {
    username: string;
    display_name?: string | null;
    avatar_url?: string | null;
    role?: string | null;
    created_at: string;
  };
  stats: {
    mods_published: number;
    downloads_received: number;
    views_received: number;
    rating_mean: number | null;
    ratings_received: number;
    mods_downloaded: number;
    ratings_given: number;
    comments_posted: number;
    media_contributed: number;
  };
  mods?: HubMod[] | null;
}

function Tile({ value, label, title }: { value: string; label: string; title?: string }) {
  return (
    <div className="user-tile" title={title} data-testid="user-tile">
      <span className="user-tile-value">{value}</span>
      <span className="small-caps">{label}</span>
    </div>
  );
}

function UserPageView() {
  const frame = useFrame();
  const hub = useHub();
  const id = frame.state.openUser ?? "";
  const [profile, setProfile] = useState<{ id: string; value: UserProfile } | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setProfile(null);
    setError(null);
    hub.client.getUserProfile(id).then(
      (value) => live && setProfile({ id, value: value as unknown as UserProfile }),
      (reason) => live && setError(hubFailureText(reason)),
    );
    return () => {
      live = false;
    };
  }, [hub.client, id]);

  const value = profile?.id === id ? profile.value : null;
  const user = value?.user;
  const stats = value?.stats;
  const mods = value?.mods ?? [];
  const shownName = user ? user.display_name || user.username : "";

  return (
    <div className="view user-page">
      <PageTop path={`/users/${segment(id)}`} onBack={frame.closeUser} />
      {error && <ErrorNote>{error}</ErrorNote>}
      {!error && !value && (
        <p className="dim">
          <Spinner /> Loading…
        </p>
      )}
      {user && stats && (
        <>
          <header className="user-head">
            <Avatar size="lg" src={absolute(user.avatar_url) || null} />
            <div>
              <div className="mod-title-line">
                <h1 className="mod-name">{shownName}</h1>
                {user.role && user.role !== "user" && <Badge tone="gold">{user.role.toUpperCase()}</Badge>}
              </div>
              <p className="dim" data-testid="member-since">
                {user.display_name && user.display_name !== user.username && (
                  <span className="dim">{`${user.username} · `}</span>
                )}
                {`Member since ${formatMonthYear(user.created_at)}`}
              </p>
            </div>
          </header>
          <h2 className="mod-heading">Published work</h2>
          <div className="user-tiles">
            <Tile value={String(stats.mods_published)} label="Mods published" />
            <Tile
              value={formatCompactCount(stats.downloads_received)}
              label="Downloads"
              title={`${stats.downloads_received} downloads across their published mods`}
            />
            <Tile
              value={formatCompactCount(stats.views_received)}
              label="Page views"
              title={`${stats.views_received} views across their published mods`}
            />
            <Tile
              value={stats.rating_mean === null || stats.rating_mean === undefined ? "—" : `${stats.rating_mean.toFixed(1)}★`}
              label="Rating"
              title={
                stats.ratings_received > 0 ? `Weighted across ${counted(stats.ratings_received, "rating")}` : "No ratings yet"
              }
            />
          </div>
          <h2 className="mod-heading">Activity</h2>
          <div className="user-tiles">
            <Tile
              value={formatCompactCount(stats.mods_downloaded)}
              label="Mods downloaded"
              title="Distinct mods downloaded while signed in. Anonymous downloads are never attributed, and none before August 2026 were recorded."
            />
            <Tile value={formatCompactCount(stats.ratings_given)} label="Ratings given" />
            <Tile value={formatCompactCount(stats.comments_posted)} label="Comments" />
            <Tile
              value={formatCompactCount(stats.media_contributed)}
              label="Screenshots"
              title="Gallery items they submitted that a moderator approved"
            />
          </div>
          <h2 className="mod-heading">{mods.length > 0 ? `Mods · ${mods.length}` : "Mods"}</h2>
          {mods.length > 0 ? (
            <div className="user-mods">
              {mods.map((mod) => (
                <ModCard key={mod.slug} mod={mod} onSelect={() => frame.openMod(mod.slug)} />
              ))}
            </div>
          ) : (
            <p className="dashed-box">Nothing published yet.</p>
          )}
        </>
      )}
    </div>
  );
}

export const UserPage: Slot = UserPageView;
