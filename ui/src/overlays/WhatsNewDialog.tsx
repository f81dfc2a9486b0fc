// The what's-new dialog, first of the overlays: the changelog entries the what's-new queue holds,
// shown once after the launcher, the runtime or a tool was updated.
import { useEffect, useRef } from "react";
import { openUrl, type ChangelogRelease } from "../bridge";
import { Badge, BoltIcon, type BadgeTone } from "../components";
import { siteHost, siteRoot } from "../config";
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import "./whatsNew.css";

const SECTION_TONES = new Map<string, BadgeTone>([
  ["added", "green"],
  ["changed", "blue"],
  ["fixed", "gold"],
  ["security", "red"],
  ["known issues", "amber"],
]);

/** The badge tone of a section heading, trimmed and lower-cased; "neutral" for any other. */
export function sectionTone(heading: string): BadgeTone {
  return SECTION_TONES.get(heading.trim().toLowerCase()) ?? "neutral";
}

/**
 * The address of a release's page: its `path` resolved against the maker's site root, or null
 * when that leaves the site's origin (another host, another scheme), so a changelog entry can
 * never send the browser elsewhere.
 */
export function changelogAddress(path: string, root: string = siteRoot()): string | null {
  try {
    const site = new URL(root);
    const target = new URL(path, site);
    return target.origin === site.origin ? target.href : null;
  } catch {
    return null;
  }
}

/** The dialog's title: "{productName} {version}" of the first release, and the count of several. */
export function dialogTitle(releases: readonly ChangelogRelease[]): string {
  const first = releases[0];
  const title = `${first.productName} ${first.version}`;
  return releases.length > 1 ? `${title} — ${releases.length} releases` : title;
}

function Dialog() {
  const { whatsNew } = useFrame();
  const { releases, dismiss } = whatsNew;
  const open = releases.length > 0;
  const card = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    card.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") dismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, dismiss]);

  if (!open) return null;
  const first = releases[0];
  const address = changelogAddress(first.path);
  return (
    <div
      className="overlay whatsnew-overlay"
      onPointerDown={(event) => event.target === event.currentTarget && dismiss()}
    >
      <div
        ref={card}
        className="whatsnew-card"
        role="dialog"
        aria-modal="true"
        aria-label={`What's new in ${first.productName} ${first.version}`}
        tabIndex={-1}
      >
        <div className="whatsnew-head">
          <BoltIcon size={20} className="whatsnew-bolt" />
          <div className="whatsnew-heading">
            <div className="whatsnew-label">What's new</div>
            <h2 className="whatsnew-title">{dialogTitle(releases)}</h2>
          </div>
          <button type="button" className="whatsnew-close" aria-label="Close" onClick={dismiss}>
            ×
          </button>
        </div>
        <div className="whatsnew-body">
          {releases.map((release, i) => (
            <ReleaseEntry key={`${i}:${release.tag}`} release={release} />
          ))}
        </div>
        <div className="whatsnew-foot">
          {address !== null && (
            <a
              href={address}
              className="whatsnew-link"
              onClick={(event) => {
                event.preventDefault();
                openUrl(address).catch((error) => console.error("Could not open", address, error));
              }}
            >
              {`Full changelog on ${siteHost()} →`}
            </a>
          )}
          <button type="button" className="whatsnew-done" onClick={dismiss}>
            Got it
          </button>
        </div>
      </div>
    </div>
  );
}

function ReleaseEntry({ release }: { release: ChangelogRelease }) {
  return (
    <article className="whatsnew-release" data-testid="whatsnew-release">
      <div className="whatsnew-release-head">
        <span className="whatsnew-release-title">{release.title}</span>
        <span className="whatsnew-version mono">{`v${release.version}`}</span>
        <span className="whatsnew-date">{release.date}</span>
      </div>
      {release.summary && <p className="whatsnew-summary">{release.summary}</p>}
      {release.sections.map((section, i) => (
        <div key={`${i}:${section.heading}`} className="whatsnew-section">
          <Badge tone={sectionTone(section.heading)}>{section.heading}</Badge>
          <ul className="whatsnew-items">
            {section.items.map((item, j) => (
              <li key={j}>{item}</li>
            ))}
          </ul>
        </div>
      ))}
    </article>
  );
}

export const WhatsNewDialog: Slot = Dialog;
