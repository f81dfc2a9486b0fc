// The mod page of the frame's open mod: head and actions, gallery, description, what the newest
// release changes, the releases, and the community panels. "← Back" calls closeMod.
import { useEffect, useState } from "react";
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import { absolute, hubFailureText, segment } from "../hub/client";
import { useHub } from "../hub/HubProvider";
import { Avatar, Badge, Button, ErrorNote, Spinner, UserLink } from "../components";
import { formatCompactCount, formatRelativeTime } from "../format";
import { activeEntries, conflictsOf, updateFor } from "../stores/hubLibrary";
import { TypeBadge } from "./browse/ModCard";
import { Comments } from "./modPage/Comments";
import { Gallery } from "./modPage/Gallery";
import { RatingsPanel } from "./modPage/Ratings";
import { ReleaseChanges } from "./modPage/ReleaseChanges";
import { ReleaseList, type HubRelease } from "./modPage/Releases";
import { PageTop } from "./modPage/PageTop";
import { ReportControl } from "./modPage/Report";
import "./view.css";
import "./browse/browse.css";
import "./modPage/modPage.css";

interface HubModDetail {
  id: string;
  name: string;
  type: string;
  category?: string | null;
  author?: string | null;
  author_avatar?: string | null;
  owner_id?: string | null;
  license?: string | null;
  download_count?: number | null;
  updated_at?: string | null;
  summary?: string | null;
  description_md?: string | null;
}

function ModPageView() {
  const frame = useFrame();
  const hub = useHub();
  const slug = frame.state.openMod ?? "";
  const library = frame.hubLibrary;
  const [loaded, setLoaded] = useState<{ slug: string; mod: HubModDetail; releases: HubRelease[] } | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setLoaded(null);
    setError(null);
    Promise.all([hub.client.getMod(slug), hub.client.listReleases(slug)]).then(
      ([mod, list]) => {
        if (!live) return;
        const releases = Array.isArray(list?.releases) ? (list.releases as HubRelease[]) : [];
        setLoaded({ slug, mod: mod as unknown as HubModDetail, releases });
      },
      (reason) => live && setError(hubFailureText(reason)),
    );
    return () => {
      live = false;
    };
  }, [hub.client, slug]);

  const top = (
    <>
      <PageTop path={`/mods/${segment(slug)}`} onBack={frame.closeMod} />
      {error && <ErrorNote>{error}</ErrorNote>}
      {library.error && <ErrorNote>{library.error}</ErrorNote>}
    </>
  );

  if (error) return <div className="view mod-page">{top}</div>;
  if (!loaded || loaded.slug !== slug) {
    return (
      <div className="view mod-page">
        {top}
        <p className="dim">
          <Spinner /> Loading…
        </p>
      </div>
    );
  }

  const { mod, releases } = loaded;
  const isContent = mod.type === "content";
  const installed = library.state?.installed.find((m) => m.slug === slug) ?? null;
  const update = updateFor(library.updates, slug);
  const verify = library.verified.get(slug);
  const entry = activeEntries(library.state).find((e) => e.slug === slug);
  const conflicts = conflictsOf(library.state, library.conflicts, slug);
  const anyBusy = library.busy !== null;
  const busyHere = library.busy === slug;
  const install = (releaseId?: string) =>
    library.run(slug, "hub_install", releaseId ? { slug, releaseId } : { slug });

  return (
    <div className="view mod-page">
      {top}
      <header className="mod-head">
        <div className="mod-title-line">
          <h1 className="mod-name">{mod.name}</h1>
          <TypeBadge type={mod.type} />
          {mod.category && <Badge tone="neutral">{mod.category}</Badge>}
          {installed && <Badge tone="green">{`v${installed.version} installed`}</Badge>}
          {verify && !verify.ok && (
            <Badge tone="red" title={[...verify.tampered, ...verify.missing].join(", ")}>
              files changed since install
            </Badge>
          )}
        </div>
        <p className="mod-byline dim">
          by <Avatar size="xs" src={absolute(mod.author_avatar) || null} />{" "}
          <UserLink id={mod.owner_id}>{mod.author}</UserLink>
          {mod.license ? ` · ${mod.license} ` : " "}
          {`· ${formatCompactCount(mod.download_count ?? 0)} downloads · updated ${
            mod.updated_at ? formatRelativeTime(mod.updated_at) : ""
          }`}
        </p>
        {isContent && (
          <div className="mod-actions">
            {installed ? (
              <>
                {update && (
                  <Button disabled={anyBusy} onClick={() => install(update.latest_release_id)}>
                    {busyHere ? (library.waiting ?? "Updating…") : update.repair ? "Repair" : `Update to ${update.latest_version}`}
                  </Button>
                )}
                <Button
                  tone="neutral"
                  disabled={anyBusy || !entry}
                  onClick={() => entry && library.run(slug, "hub_set_enabled", { slug, enabled: !entry.enabled })}
                >
                  {entry?.enabled ? "Disable" : "Enable"}
                </Button>
                <Button tone="danger" disabled={anyBusy} onClick={() => library.run(slug, "hub_uninstall", { slug })}>
                  Remove
                </Button>
              </>
            ) : (
              <Button disabled={anyBusy} onClick={() => install()}>
                {busyHere ? (library.waiting ?? "Installing…") : "Install"}
              </Button>
            )}
          </div>
        )}
      </header>
      {!isContent && (
        <p className="mod-note mod-note-blue">
          This mod executes code, so it ships only in the Ed25519-signed set the launcher verifies. Install it
          from the <b>Code mods</b> tab.
        </p>
      )}
      {conflicts.length > 0 && (
        <p className="mod-note mod-note-amber">
          {`Shares game data with ${conflicts.map((c) => `${c.other} (${c.shared})`).join(", ")}. Whichever sits lower in the load order wins those chunks — not an error, just something to order deliberately.`}
        </p>
      )}
      <Gallery slug={slug} />
      <div className="mod-columns">
        <div className="mod-main">
          {mod.summary && <p className="mod-summary">{mod.summary}</p>}
          <p className="plain-text">{mod.description_md || "No description yet."}</p>
          {isContent && releases.length > 0 && (
            <section>
              <h2 className="mod-heading">What this mod does</h2>
              <ReleaseChanges releaseId={releases[0].id} />
            </section>
          )}
          <Comments slug={slug} />
        </div>
        <aside className="mod-side">
          <h2 className="mod-heading">Releases</h2>
          <ReleaseList
            releases={releases}
            installedVersion={installed?.version}
            action={(release) =>
              isContent && release.id !== installed?.release_id ? (
                <Button
                  tone="neutral"
                  size="sm"
                  title={`Install v${release.version}`}
                  disabled={anyBusy}
                  onClick={() => install(release.id)}
                >
                  Install
                </Button>
              ) : null
            }
          />
          <h2 className="mod-heading">Ratings &amp; reviews</h2>
          <RatingsPanel slug={slug} />
          <ReportControl subjectType="mod" subjectId={mod.id} label="Report this mod" />
        </aside>
      </div>
    </div>
  );
}

export const ModPage: Slot = ModPageView;
