// Browse Hub's content tab: the hub's content mods, searchable, by category and sort, 20 at a
// time, each with its install, update or switch in place.
import { Fragment, useState } from "react";
import { Badge, Button, ErrorNote, Spinner } from "../../components";
import { useFrame } from "../../frame/FrameContext";
import { offlineText, type HubMod } from "../../hub/client";
import { useHub } from "../../hub/HubProvider";
import { activeEntries, updateFor } from "../../stores/hubLibrary";
import { useHubList, useSettled } from "./hubList";
import { ListFoot, SearchField } from "./ListParts";
import { ModCard } from "./ModCard";
import { useRunHere, type RunHere } from "./runHere";
import { capitalised } from "./MapCard";

export const MOD_SORTS = [
  ["Newest", "newest"],
  ["Downloads", "downloads"],
  ["Top rated", "rating"],
] as const;
const CATEGORIES = [
  "all",
  "gameplay",
  "textures",
  "weapons",
  "camera",
  "tools",
  "framework",
  "multiplayer",
] as const;

export function ChoiceRow({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: readonly (readonly [string, string])[];
  value: string;
  onChange(value: string): void;
}) {
  return (
    <div className="browse-choices" role="group" aria-label={label}>
      {options.map(([text, key]) => (
        <button
          key={key}
          type="button"
          className={key === value ? "browse-chip browse-chip-on" : "browse-chip"}
          aria-pressed={key === value}
          onClick={() => onChange(key)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

function ModActions({ mod, run }: { mod: HubMod; run: RunHere["run"] }) {
  const { hubLibrary: library } = useFrame();
  const busy = library.busy !== null;
  const thisBusy = library.busy === mod.slug;
  if (mod.type !== "content") {
    return (
      <Badge tone="blue" title="Code mods install from the signed set, on the Code mods tab.">
        Code mods tab
      </Badge>
    );
  }
  const installed = library.state?.installed.some((m) => m.slug === mod.slug);
  if (!installed) {
    return (
      <Button
        disabled={busy}
        onClick={() => run(mod.slug, "hub_install", { slug: mod.slug })}
      >
        {thisBusy ? (
          <>
            <Spinner size={12} /> {library.waiting ?? "Installing…"}
          </>
        ) : (
          "Install"
        )}
      </Button>
    );
  }
  const update = updateFor(library.updates, mod.slug);
  const entry = activeEntries(library.state).find((e) => e.slug === mod.slug);
  return (
    <>
      {update && (
        <Button
          disabled={busy}
          title={update.repair ?? `Update to v${update.latest_version}`}
          onClick={() =>
            run(mod.slug, "hub_install", {
              slug: mod.slug,
              releaseId: update.latest_release_id,
            })
          }
        >
          {thisBusy
            ? (library.waiting ?? "Updating…")
            : update.repair
              ? "Repair"
              : `Update → ${update.latest_version}`}
        </Button>
      )}
      <Button
        tone="neutral"
        disabled={busy || !entry}
        title={
          entry
            ? "Enabled mods are written into the game's Paks directory"
            : "Installed, but not in this profile"
        }
        onClick={() =>
          entry && run(mod.slug, "hub_set_enabled", { slug: mod.slug, enabled: !entry.enabled })
        }
      >
        {entry?.enabled ? "Enabled" : "Disabled"}
      </Button>
    </>
  );
}

export function ContentTab() {
  const frame = useFrame();
  const hub = useHub();
  const [search, setSearch] = useState("");
  const q = useSettled(search);
  const [category, setCategory] = useState("all");
  const [sort, setSort] = useState("newest");
  const key = JSON.stringify([q, category, sort]);
  const list = useHubList<HubMod>(key, async (cursor) => {
    const page = await hub.client.listMods({
      q,
      category: category === "all" ? undefined : category,
      type: "content",
      map: false,
      sort,
      limit: 20,
      cursor,
    });
    return { items: page?.mods ?? [], next: page?.next_cursor ?? null };
  });
  const installed = new Set((frame.hubLibrary.state?.installed ?? []).map((m) => m.slug));
  const here = useRunHere(frame.hubLibrary);

  return (
    <div className="browse-tab">
      <SearchField placeholder="Search the hub…" value={search} onChange={setSearch} />
      <ChoiceRow label="Sort" options={MOD_SORTS} value={sort} onChange={setSort} />
      <ChoiceRow
        label="Category"
        options={CATEGORIES.map((c) => [capitalised(c), c] as const)}
        value={category}
        onChange={setCategory}
      />
      {list.error !== null && (
        <ErrorNote>
          {offlineText(list.reason, "mods")}
        </ErrorNote>
      )}
      <div className="browse-list">
        {list.items.map((mod) => {
          const refused = here.errorFor(mod.slug);
          return (
            <Fragment key={mod.slug}>
              <ModCard
                mod={mod}
                onSelect={() => frame.openMod(mod.slug)}
                badges={
                  installed.has(mod.slug) && (
                    <Badge tone="green" title="Installed on this machine">
                      installed
                    </Badge>
                  )
                }
                actions={<ModActions mod={mod} run={here.run} />}
              />
              {refused !== null && <ErrorNote>{refused}</ErrorNote>}
            </Fragment>
          );
        })}
      </div>
      <ListFoot list={list} empty={"Nothing published matches that."} />
    </div>
  );
}
