// Browse Hub's maps tab: the hub's maps, searchable and filtered, 24 at a time, each with its
// install status against the hub library and the files the game is missing.
import { useState } from "react";
import { Button, ErrorNote, Spinner } from "../../components";
import { formatModSize } from "../../format";
import { useFrame } from "../../frame/FrameContext";
import { offlineText, type HubMap } from "../../hub/client";
import { useHub } from "../../hub/HubProvider";
import { ChoiceRow, MOD_SORTS } from "./ContentTab";
import { useHubList, useSettled } from "./hubList";
import { ListFoot, SearchField } from "./ListParts";
import { capitalised, GAME_TYPES, MapCard, mapStatus } from "./MapCard";
import { useMissingFiles } from "./missingFiles";
import { useRunHere } from "./runHere";

const MAP_SORTS = [...MOD_SORTS, ["A–Z", "title"]] as const;
const ORIGINS = [
  ["All maps", "all"],
  ["Classics", "official"],
  ["Community", "community"],
] as const;
const MODES = [["Any game type", "all"], ...GAME_TYPES.map(([k, n]) => [n, k] as const)] as const;
const SIZES = [
  ["Any size", "any"],
  ...["small", "medium", "large"].map((s) => [capitalised(s), s] as const),
] as const;
const VEHICLES = [
  ["Vehicles or not", "any"],
  ["Vehicles", "yes"],
  ["On foot", "no"],
] as const;
const PLAYER_COUNTS = [2, 4, 8, 12, 16];

export function MapsTab() {
  const frame = useFrame();
  const hub = useHub();
  const library = frame.hubLibrary;
  const [search, setSearch] = useState("");
  const q = useSettled(search);
  const [origin, setOrigin] = useState("all");
  const [mode, setMode] = useState("all");
  const [size, setSize] = useState("any");
  const [vehicles, setVehicles] = useState("any");
  const [players, setPlayers] = useState(0);
  const [sort, setSort] = useState("newest");
  const missing = useMissingFiles(library.state);
  const here = useRunHere(library);

  const key = JSON.stringify([q, origin, mode, size, vehicles, players, sort]);
  const list = useHubList<HubMap>(key, async (cursor) => {
    const page = await hub.client.searchMaps({
      q,
      official: origin === "all" ? undefined : origin === "official",
      mode: mode === "all" ? undefined : mode,
      size: size === "any" ? undefined : size,
      vehicles: vehicles === "any" ? undefined : vehicles === "yes",
      players: players === 0 ? undefined : players,
      sort,
      limit: 24,
      cursor,
    });
    return { items: page?.maps ?? [], next: page?.next_cursor ?? null };
  });


  const filtered =
    q !== "" ||
    origin !== "all" ||
    mode !== "all" ||
    size !== "any" ||
    vehicles !== "any" ||
    players !== 0;
  const busy = library.busy !== null;

  return (
    <div className="browse-tab">
      <SearchField placeholder="Search maps by name or code…" value={search} onChange={setSearch} />
      <ChoiceRow label="Sort" options={MAP_SORTS} value={sort} onChange={setSort} />
      <ChoiceRow label="Origin" options={ORIGINS} value={origin} onChange={setOrigin} />
      <ChoiceRow label="Game type" options={MODES} value={mode} onChange={setMode} />
      <ChoiceRow label="Size" options={SIZES} value={size} onChange={setSize} />
      <div className="browse-choices-line">
        <ChoiceRow label="Vehicles" options={VEHICLES} value={vehicles} onChange={setVehicles} />
        <label className="browse-players">
          Players
          <select value={players} onChange={(event) => setPlayers(Number(event.target.value))}>
            <option value={0}>Any</option>
            {PLAYER_COUNTS.map((n) => (
              <option key={n} value={n}>{`Fits ${n}`}</option>
            ))}
          </select>
        </label>
      </div>
      {list.error !== null && (
        <ErrorNote>
          {offlineText(list.reason, "maps")}
        </ErrorNote>
      )}
      <div className="map-grid">
        {list.items.map((map) => {
          const installed = library.state?.installed.find((m) => m.slug === map.slug);
          const status = mapStatus(map, installed, missing);
          const release = map.release;
          const thisBusy = library.busy === map.slug;
          const update = status === "update";
          const action =
            status === "installed" || !release ? undefined : (
              <Button
                disabled={busy}
                title={
                  typeof release.file_size === "number"
                    ? `About ${formatModSize(release.file_size)}, plus anything it needs`
                    : undefined
                }
                onClick={() =>
                  here.run(
                    map.slug,
                    "hub_install",
                    update ? { slug: map.slug, releaseId: release.id } : { slug: map.slug },
                  )
                }
              >
                {thisBusy ? (
                  <>
                    <Spinner size={12} />{" "}
                    {library.waiting ?? (update ? "Updating…" : "Installing…")}
                  </>
                ) : update ? (
                  `Update → ${release.version}`
                ) : (
                  "Install"
                )}
              </Button>
            );
          const refused = here.errorFor(map.slug);
          return (
            <MapCard
              key={map.code}
              map={map}
              status={status}
              installedVersion={installed?.version}
              actions={
                refused === null ? (
                  action
                ) : (
                  <>
                    {action}
                    <ErrorNote>{refused}</ErrorNote>
                  </>
                )
              }
              onSelect={() => frame.openMod(map.slug)}
            />
          );
        })}
      </div>
      <ListFoot list={list} empty={filtered ? "No maps match those filters." : "No maps are published yet."} />
    </div>
  );
}
