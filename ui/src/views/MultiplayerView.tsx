// The Multiplayer view: the official maps of the classic game and the optional Halo 2 pack, each
// list with one installer and every map with its install status, and the join card of a lobby
// that a link named.
import { useCallback, useEffect, useMemo, useState } from "react";
import { ErrorNote, ProgressBar } from "../components";
import { formatModSize, plural } from "../format";
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import { hubFailureText, type HubMap } from "../hub/client";
import { useHub } from "../hub/HubProvider";
import { MapCard } from "./browse/MapCard";
import { useMissingFiles } from "./browse/missingFiles";
import { JoinCard } from "./multiplayer/JoinCard";
import {
  CE_LABELS,
  HALO2_LABELS,
  installerLabel,
  installerText,
  listOfficialMaps,
  mapRows,
  releaseBytes,
  resultText,
  splitByGame,
  toDo,
  useMapInstaller,
  type InstallerLabels,
  type MapInstaller,
  type MapRow,
} from "./multiplayer/officialMaps";
import "./view.css";
import "./browse/browse.css";
import "./multiplayer/multiplayer.css";

function InstallerCard({
  name,
  rows,
  loadError,
  labels,
  installer,
  blocked,
}: {
  name: string;
  rows: readonly MapRow[] | null;
  loadError: string | null;
  labels: InstallerLabels;
  installer: MapInstaller;
  /** Either installer runs. */
  blocked: boolean;
}) {
  const { progress, result, error } = installer;
  const nothingToDo = rows !== null && toDo(rows).length === 0;
  return (
    <section className="card installer-card" data-testid={`installer-${name}`}>
      <div className="installer-card-main">
        <p className="installer-card-text">{installerText(rows, loadError, labels)}</p>
        <button
          type="button"
          className="tv-accent accent-button"
          disabled={blocked || rows === null || nothingToDo}
          onClick={() => void installer.install()}
        >
          {installerLabel(rows, labels, installer.running)}
        </button>
      </div>
      {progress && (
        <div className="installer-card-progress">
          <ProgressBar percent={Math.round(progress.percent)} thin label={progress.message} />
          <p className="installer-card-message">{progress.message}</p>
        </div>
      )}
      {error !== null && <ErrorNote>{error}</ErrorNote>}
      {result && (
        <div className="installer-card-result">
          <p>{resultText(result)}</p>
          {result.failed.map((line, i) => (
            <p key={i} className="text-red">
              {line}
            </p>
          ))}
        </div>
      )}
    </section>
  );
}

function MapGrid({ rows }: { rows: readonly MapRow[] }) {
  return (
    <div className="map-grid">
      {rows.map((row) => (
        <MapCard
          key={row.map.code}
          map={row.map}
          status={row.status}
          installedVersion={row.installedVersion}
        />
      ))}
    </div>
  );
}

function Multiplayer() {
  const frame = useFrame();
  const hub = useHub();
  const library = frame.hubLibrary;
  const [maps, setMaps] = useState<HubMap[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const missing = useMissingFiles(library.state);

  // The official maps once per showing, every page of the list.
  useEffect(() => {
    let live = true;
    listOfficialMaps(hub.client).then(
      (list) => live && setMaps(list),
      (reason) => live && setLoadError(hubFailureText(reason)),
    );
    return () => {
      live = false;
    };
  }, [hub.client]);

  const { refresh } = library;
  const { refresh: refreshUpdates } = frame.updateList;
  const afterInstall = useCallback(() => {
    refreshUpdates().catch((reason) => console.error("Failed to refresh the update list:", reason));
  }, [refreshUpdates]);
  const ce = useMapInstaller("hub_install_multiplayer", "multiplayer", refresh, afterInstall);
  const halo2 = useMapInstaller("hub_install_halo2_maps", "halo2-maps", refresh, afterInstall);
  const blocked = ce.running || halo2.running;

  const lists = useMemo(() => {
    if (maps === null) return null;
    const { ce: ceMaps, halo2: halo2Maps } = splitByGame(maps);
    return {
      ce: mapRows(ceMaps, library.state, missing),
      halo2: mapRows(halo2Maps, library.state, missing),
      halo2Bytes: releaseBytes(halo2Maps),
    };
  }, [maps, library.state, missing]);

  const openCommunityMaps = () => {
    frame.setBrowseTab("maps");
    frame.chooseView("browse");
  };

  const pending = frame.state.pendingLobby;
  return (
    <div className="view multiplayer">
      <div className="view-head">
        <div className="multiplayer-head-text">
          <h1 className="view-title">Multiplayer</h1>
          <p className="view-subtitle">
            The classic Halo: Combat Evolved maps with Slayer, Capture the Flag and more, played
            with your fireteam. In game: MULTIPLAYER on the main menu.
          </p>
        </div>
        <div className="view-head-actions">
          <button type="button" className="gold-link" onClick={openCommunityMaps}>
            Community maps →
          </button>
        </div>
      </div>
      {pending !== null && (
        <JoinCard lobbyId={pending} installing={blocked} installMultiplayer={ce.install} />
      )}
      <InstallerCard
        name="ce"
        rows={lists?.ce ?? null}
        loadError={loadError}
        labels={CE_LABELS}
        installer={ce}
        blocked={blocked}
      />
      {lists && <MapGrid rows={lists.ce} />}
      {lists && lists.halo2.length > 0 && (
        <section className="multiplayer-halo2">
          <h2 className="section-title">Halo 2 maps</h2>
          <p className="section-line">
            {`An optional pack of the ${lists.halo2.length} Halo 2 multiplayer ${plural(lists.halo2.length, "map")}` +
              (lists.halo2Bytes > 0 ? `, about ${formatModSize(lists.halo2Bytes)}` : "") +
              ". Install multiplayer does not include them."}
          </p>
          <InstallerCard
            name="halo2"
            rows={lists.halo2}
            loadError={loadError}
            labels={HALO2_LABELS}
            installer={halo2}
            blocked={blocked}
          />
          <MapGrid rows={lists.halo2} />
        </section>
      )}
    </div>
  );
}

export const MultiplayerView: Slot = Multiplayer;
