// The release list of the mod page: one block per release with its signature marks.
import type { ReactNode } from "react";
import { Badge } from "../../components";
import { formatBytes, formatRelativeTime, shortenHash } from "../../format";

export interface HubRelease {
  id: string;
  version: string;
  channel?: string | null;
  signature?: string | null;
  signer_fingerprint?: string | null;
  signer_key_revoked?: boolean | null;
  created_at: string;
  file_size?: number | null;
  download_count?: number | null;
  published_by_username?: string | null;
  sha256?: string | null;
  changelog_md?: string | null;
}

export function ReleaseList({
  releases,
  installedVersion,
  action,
}: {
  releases: readonly HubRelease[];
  /** The version to highlight as installed, if any. */
  installedVersion?: string | null;
  action?(release: HubRelease): ReactNode;
}) {
  if (releases.length === 0) return <p className="dim">None published.</p>;
  return (
    <ul className="release-list">
      {releases.map((release) => {
        const installed = !!installedVersion && release.version === installedVersion;
        return (
          <li
            key={release.id}
            className={installed ? "release release-installed" : "release"}
            data-testid="release"
            data-id={release.id}
          >
            <div className="release-line">
              <span className="mono">{`v${release.version}`}</span>
              {release.channel && release.channel !== "stable" && <Badge tone="amber">{release.channel}</Badge>}
              {installed && <Badge tone="green">installed</Badge>}
              {release.signature && (
                <Badge tone="blue" title="Carries an Ed25519 signature over its hash.">
                  signed
                </Badge>
              )}
              {release.signer_fingerprint &&
                (release.signer_key_revoked ? (
                  <Badge tone="amber" title="Author-signed, but the signing key has since been revoked.">
                    key revoked
                  </Badge>
                ) : (
                  <Badge
                    tone="green"
                    title={`Author-signed: the archive contents verified against key ${release.signer_fingerprint.slice(0, 16)}… at publish.`}
                  >
                    author-signed
                  </Badge>
                ))}
              <span className="release-action">{action?.(release)}</span>
            </div>
            <p className="small dim">
              {`${formatRelativeTime(release.created_at)} · ${formatBytes(release.file_size)} · ${release.download_count ?? 0} downloads`}
              {release.published_by_username && ` · published by ${release.published_by_username}`}
            </p>
            {release.sha256 && (
              <p className="small mono dim" title={`sha256: ${release.sha256}`}>
                {`sha256 ${shortenHash(release.sha256)}`}
              </p>
            )}
            {release.changelog_md && <p className="plain-text release-changelog">{release.changelog_md}</p>}
          </li>
        );
      })}
    </ul>
  );
}
