// What one release changes in the game's data, as its author declared it at export.
import { useEffect, useState } from "react";
import { errorText } from "../../bridge";
import { useHub } from "../../hub/HubProvider";
import { Badge, ChevronDownIcon, Spinner } from "../../components";
import { counted } from "../../format";

export interface FieldEdit {
  field: string;
  before?: unknown;
  value: unknown;
}

export interface TagEdit {
  group: string;
  tag: string;
  fields: FieldEdit[];
}

export interface DeclaredChanges {
  tags?: TagEdit[] | null;
  textures?: { path: string }[] | null;
  scripts?: { group: string; tag: string }[] | null;
}

export interface ReleaseChangeSet {
  chunk_count: number;
  changes: DeclaredChanges | null;
}

const chunks = (n: number) => counted(n, "game-data chunk");

/** The summary line's parts joined by " · ", or "no declared edits". */
export function changeSummary(changes: DeclaredChanges): string {
  const tags = changes.tags ?? [];
  const fields = tags.reduce((sum, tag) => sum + (tag.fields?.length ?? 0), 0);
  const textures = changes.textures?.length ?? 0;
  const scripts = changes.scripts?.length ?? 0;
  const parts: string[] = [];
  if (fields > 0) parts.push(`${counted(fields, "field edit")} across ${counted(tags.length, "tag")}`);
  if (textures > 0) parts.push(counted(textures, "texture"));
  if (scripts > 0) parts.push(counted(scripts, "script"));
  return parts.length === 0 ? "no declared edits" : parts.join(" · ");
}

const shown = (value: unknown) => (typeof value === "string" ? value : JSON.stringify(value));

export function ReleaseChanges({ releaseId }: { releaseId: string }) {
  const hub = useHub();
  const [answer, setAnswer] = useState<{ id: string; set?: ReleaseChangeSet; error?: string } | null>(null);

  useEffect(() => {
    let live = true;
    setAnswer(null);
    hub.client.getReleaseChanges(releaseId).then(
      (set) => live && setAnswer({ id: releaseId, set: set as unknown as ReleaseChangeSet }),
      (reason) => live && setAnswer({ id: releaseId, error: errorText(reason) }),
    );
    return () => {
      live = false;
    };
  }, [hub.client, releaseId]);

  if (!answer || answer.id !== releaseId) {
    return (
      <p className="dim">
        <Spinner /> Loading…
      </p>
    );
  }
  if (answer.error !== undefined) return <p className="dim">{answer.error}</p>;
  const { chunk_count: chunkCount = 0, changes } = answer.set ?? { chunk_count: 0, changes: null };
  const closing = (
    <p className="dim small">
      Declared by the author's tag editor at export and stored when the archive was scanned. The scan
      verifies the archive holds only inert game data; the chunk count is measured from the uploaded
      containers themselves.
    </p>
  );
  if (!changes) {
    return (
      <div className="release-changes">
        <p>
          This release was exported before mods declared their changes, so there is no change list to
          show. The archive was still scanned: it holds only inert game data.
        </p>
        <p>{`It overrides ${chunks(chunkCount)}.`}</p>
        {closing}
      </div>
    );
  }
  const tags = changes.tags ?? [];
  const startOpen = tags.length <= 3;
  return (
    <div className="release-changes">
      <p>
        {changeSummary(changes)}
        <span className="dim">{` · overrides ${chunks(chunkCount)}`}</span>
      </p>
      {tags.map((tag, i) => (
        <details key={`${tag.tag}:${i}`} className="change-tag" open={startOpen} data-testid="change-tag">
          <summary>
            <Badge tone="neutral">{tag.group.toUpperCase()}</Badge>
            <span className="mono" title={tag.tag}>
              {tag.tag.split("/").pop()}
            </span>
            <span className="dim">{counted(tag.fields?.length ?? 0, "edit")}</span>
            <ChevronDownIcon size={14} className="change-chevron" />
          </summary>
          <p className="mono small dim">{tag.tag}</p>
          {(tag.fields ?? []).map((field, j) => (
            <div key={`${field.field}:${j}`} className="change-field">
              <span className="mono">{field.field}</span>
              <span>
                {"before" in field && field.before !== undefined && (
                  <>
                    <s>{shown(field.before)}</s>
                    {" → "}
                  </>
                )}
                <b>{shown(field.value)}</b>
              </span>
            </div>
          ))}
        </details>
      ))}
      {(changes.textures?.length ?? 0) > 0 && (
        <div className="change-block">
          <p>Replaced textures</p>
          <ul>
            {changes.textures!.map((t, i) => (
              <li key={i} className="mono small">
                {t.path}
              </li>
            ))}
          </ul>
        </div>
      )}
      {(changes.scripts?.length ?? 0) > 0 && (
        <div className="change-block">
          <p>Replaced scripts</p>
          <ul>
            {changes.scripts!.map((s, i) => (
              <li key={i} className="mono small">
                {s.tag}
              </li>
            ))}
          </ul>
        </div>
      )}
      {closing}
    </div>
  );
}
