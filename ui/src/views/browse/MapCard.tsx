// The map card: one hub map with its install status (Browse Hub's maps tab, the Multiplayer
// view), and the map status rule it shows.
import type { ReactNode } from "react";
import type { InstalledHubMod } from "../../bridge";
import { isLaterVersion } from "../../format";
import { CoverImage } from "../../components";
import { absolute, type HubMap } from "../../hub/client";

export type MapStatus = "installed" | "update" | "missing-files" | "not-installed";

/** Game-type keys and their names; an unlisted key is shown as it comes. */
export const GAME_TYPES: readonly (readonly [string, string])[] = [
  ["slayer", "Slayer"],
  ["team_slayer", "Team Slayer"],
  ["ctf", "Capture the Flag"],
  ["koth", "King of the Hill"],
  ["oddball", "Oddball"],
];
export const gameTypeName = (key: string) => GAME_TYPES.find(([k]) => k === key)?.[1] ?? key;
const GAME_NAMES: Record<string, string> = { halo1: "Halo CE", halo2: "Halo 2" };

export const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function mapStatus(
  map: HubMap,
  installed: InstalledHubMod | undefined,
  missing: ReadonlySet<string>,
): MapStatus {
  if (!installed) return "not-installed";
  if (missing.has(map.slug)) return "missing-files";
  if (map.release && isLaterVersion(map.release.version, installed.version)) return "update";
  return "installed";
}

const PILLS: Record<MapStatus, { text: string; tone: string }> = {
  installed: { text: "Installed", tone: "emerald" },
  update: { text: "Update", tone: "gold" },
  "missing-files": { text: "Files missing", tone: "red" },
  "not-installed": { text: "Not installed", tone: "neutral" },
};

function versionTooltip(status: MapStatus, installed?: string, latest?: string) {
  switch (status) {
    case "installed":
      return `Installed v${installed}, the newest on the hub`;
    case "update":
      return `Installed v${installed}; v${latest} is on the hub`;
    case "missing-files":
      return `v${installed} was installed but its files are gone; Install puts them back`;
    case "not-installed":
      return latest === undefined ? undefined : `v${latest} is on the hub`;
  }
}

function facts(map: HubMap): string[] {
  const list: string[] = [];
  if (map.game && GAME_NAMES[map.game]) list.push(GAME_NAMES[map.game]);
  if (map.size) list.push(capitalised(map.size));
  const min = map.players_min ?? null;
  const max = map.players_max ?? null;
  if (max !== null && min !== null && min === max) list.push(`${max} players`);
  else if (max !== null && min !== null) list.push(`${min}–${max} players`);
  else if (max !== null) list.push(`Up to ${max}`);
  if (map.vehicles === true) list.push("Vehicles");
  if (map.vehicles === false) list.push("On foot");
  return list;
}

export function MapCard({
  map,
  status,
  installedVersion,
  actions,
  onSelect,
}: {
  map: HubMap;
  status: MapStatus;
  installedVersion?: string;
  actions?: ReactNode;
  onSelect?(): void;
}) {
  const cover = absolute(map.cover_url);
  const latest = map.release?.version;
  const pill = PILLS[status];
  const showOwner = !map.official && !!map.owner;
  const factList = facts(map);
  let version: ReactNode = null;
  if (status === "update" && installedVersion !== undefined && latest !== undefined) {
    version = (
      <>
        {`v${installedVersion} `}
        <span className="text-gold">{`→ v${latest}`}</span>
      </>
    );
  } else if (installedVersion !== undefined && status !== "not-installed") {
    version = `v${installedVersion}`;
  } else if (latest !== undefined) {
    version = `v${latest}`;
  }

  const coverBox = (
    <CoverImage
      className="map-card-cover"
      src={cover}
      placeholder={<span className="map-card-cover map-card-code mono">{map.code}</span>}
    />
  );
  return (
    <div
      className={onSelect ? "map-card map-card-select" : "map-card"}
      data-testid="map-card"
      data-slug={map.slug}
    >
      {onSelect ? (
        <button type="button" className="map-card-cover-button" title={`Open ${map.title}`} onClick={onSelect}>
          {coverBox}
        </button>
      ) : (
        coverBox
      )}
      <div className="map-card-body">
        <div className="map-card-line">
          {onSelect ? (
            <button type="button" className="map-card-title link-button" onClick={onSelect}>
              {map.title}
            </button>
          ) : (
            <span className="map-card-title">{map.title}</span>
          )}
          <span className={`map-pill map-pill-${pill.tone}`} data-testid="map-status">
            {pill.text}
          </span>
        </div>
        <div className="map-card-line map-card-modes">
          <span>{(map.modes ?? []).map(gameTypeName).join(" · ")}</span>
          {version !== null && (
            <span className="map-card-version mono" title={versionTooltip(status, installedVersion, latest)}>
              {version}
            </span>
          )}
        </div>
        {(factList.length > 0 || showOwner) && (
          <div className="map-card-line map-card-facts">
            <span>{factList.join(" · ")}</span>
            {showOwner && <span>{`by ${map.owner}`}</span>}
          </div>
        )}
        {actions && <div className="map-card-actions">{actions}</div>}
      </div>
    </div>
  );
}
