// The content mods section of My Mods: hub content mods of the active profile, with the profile
// control, order, switches, updates, removal and their marks. It reads the hub library through
// `useFrame().hubLibrary` and takes no props. My Mods shows it between the head line and the
// script mods while the game and the runtime are present.
import { useState } from "react";
import type { InstalledHubMod } from "../../bridge";
import { Badge, BoltIcon, Button, ErrorNote, RefreshIcon, ShieldIcon } from "../../components";
import { counted, formatRelativeTime } from "../../format";
import { useFrame } from "../../frame/FrameContext";
import type { Slot } from "../../frame/slot";
import { activeEntries, conflictsOf, updateFor, type HubLibrary } from "../../stores/hubLibrary";

function ProfileControl({ library }: { library: HubLibrary }) {
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  // A name submitted while another hub change runs: the field keeps it and says why.
  const [held, setHeld] = useState(false);
  const state = library.state;
  if (!state) return null;
  const busy = library.busy !== null;

  const submit = () => {
    const trimmed = name.trim();
    if (trimmed === "") return;
    if (busy) {
      setHeld(true);
      return;
    }
    setHeld(false);
    setNaming(false);
    setName("");
    library.run("profile", "hub_profile_create", { name: trimmed, copyActive: true });
  };

  return (
    <div className="profile-control">
      <select
        aria-label="Profile"
        value={state.active}
        disabled={busy}
        onChange={(event) =>
          library.run("profile", "hub_profile_switch", { name: event.target.value })
        }
      >
        {state.profiles.map((p) => (
          <option key={p.name} value={p.name}>
            {p.name}
          </option>
        ))}
      </select>
      {naming ? (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <input
            className="text-field profile-name-field"
            placeholder="Profile name"
            aria-label="Profile name"
            autoFocus
            value={name}
            onChange={(event) => {
              setName(event.target.value);
              setHeld(false);
            }}
            onBlur={() => {
              setNaming(false);
              setName("");
              setHeld(false);
            }}
          />
          {held && (
            <p className="text-red profile-held" role="alert">
              Another change is still running: press Enter again once it has finished.
            </p>
          )}
        </form>
      ) : (
        <Button
          tone="neutral"
          size="sm"
          title="New profile (copies the current one)"
          aria-label="New profile (copies the current one)"
          onClick={() => setNaming(true)}
        >
          +
        </Button>
      )}
      {state.profiles.length > 1 && (
        <Button
          tone="neutral"
          size="sm"
          title="Delete this profile"
          aria-label="Delete this profile"
          disabled={busy}
          onClick={() => library.run("profile", "hub_profile_delete", { name: state.active })}
        >
          ×
        </Button>
      )}
    </div>
  );
}

function ContentMods() {
  const frame = useFrame();
  const library = frame.hubLibrary;
  const entries = activeEntries(library.state);
  const installed = new Map<string, InstalledHubMod>(
    (library.state?.installed ?? []).map((m) => [m.slug, m]),
  );
  const busy = library.busy !== null;
  const updateCount = library.updates.length;

  return (
    <section className="mods-section" aria-labelledby="content-mods-title">
      <div className="section-head">
        <div>
          <h2 className="section-title" id="content-mods-title">
            Content mods
          </h2>
          <p className="section-line">
            Game data from the hub. Later entries win when two mods edit the same thing.
          </p>
        </div>
        <div className="section-head-actions">
          <Button
            tone="neutral"
            size="sm"
            title="Ask the hub what is newer"
            disabled={busy}
            onClick={() => library.checkUpdates()}
          >
            <RefreshIcon size={14} /> Re-check
          </Button>
          <ProfileControl library={library} />
        </div>
      </div>

      {updateCount > 0 && (
        <button
          type="button"
          className="update-link"
          onClick={() => frame.chooseView("updates")}
        >
          {`${counted(updateCount, "content mod")} ${updateCount === 1 ? "has" : "have"} a newer version — open the update manager to pick what to update →`}
        </button>
      )}

      {library.error !== null && <ErrorNote>{library.error}</ErrorNote>}

      {entries.length === 0 ? (
        <p className="dashed-box">
          No content mods in this profile yet — find some on the Browse Hub tab.
        </p>
      ) : (
        <ol className="mod-cards">
          {entries.map((entry, index) => {
            const mod = installed.get(entry.slug);
            const update = updateFor(library.updates, entry.slug);
            const verify = library.verified.get(entry.slug);
            const conflicts = entry.enabled
              ? conflictsOf(library.state, library.conflicts, entry.slug)
              : [];
            const thisBusy = library.busy === entry.slug;
            return (
              <li
                key={entry.slug}
                className={entry.enabled ? "card mod-card" : "card mod-card mod-card-off"}
                data-testid="content-mod"
                data-slug={entry.slug}
              >
                <span className="mod-position">{index + 1}</span>
                <div className="mod-card-body">
                  <div className="mod-card-line">
                    <button
                      type="button"
                      className="mod-card-name link-button"
                      onClick={() => frame.openMod(entry.slug)}
                    >
                      {mod ? mod.name : entry.slug}
                    </button>
                    <Badge tone="neutral">{mod ? `v${mod.version}` : "v?"}</Badge>
                    {update && (
                      <Badge tone="gold" title={update.changelog ?? undefined}>
                        {`v${update.latest_version} available`}
                      </Badge>
                    )}
                    {mod?.signature_verified && (
                      <Badge tone="green" title="Release signature verified against the pinned key">
                        <ShieldIcon size={12} />
                        signed
                      </Badge>
                    )}
                    {mod?.signer_fingerprint && (
                      <Badge
                        tone="green"
                        title={`Author-signed: the archive contents verified against key ${Array.from(mod.signer_fingerprint).slice(0, 16).join("")}… at install.`}
                      >
                        <ShieldIcon size={12} />
                        author
                      </Badge>
                    )}
                    {mod?.signature_notice && (
                      <Badge tone="amber" title={mod.signature_notice}>
                        key notice
                      </Badge>
                    )}
                    {verify && !verify.ok && (
                      <Badge
                        tone="red"
                        title={`Changed or missing since install: ${[...verify.tampered, ...verify.missing].join(", ")}`}
                      >
                        integrity
                      </Badge>
                    )}
                    {conflicts.map((c, i) => (
                      <Badge
                        key={`${c.other}:${i}`}
                        tone="amber"
                        title={`${counted(c.shared, "shared chunk")} with ${c.other}; the lower entry wins them`}
                      >
                        <BoltIcon size={12} />
                        {c.other}
                      </Badge>
                    ))}
                  </div>
                  {mod?.installed_at !== null && mod?.installed_at !== undefined && (
                    <p className="mod-card-text">
                      {"installed " +
                        formatRelativeTime(new Date(mod.installed_at * 1000).toISOString())}
                    </p>
                  )}
                </div>
                <div className="mod-actions">
                  {update && (
                    <Button
                      size="sm"
                      disabled={busy}
                      onClick={() =>
                        library.run(entry.slug, "hub_install", {
                          slug: entry.slug,
                          releaseId: update.latest_release_id,
                        })
                      }
                    >
                      {thisBusy ? (library.waiting ?? "Updating…") : update.repair ? "Repair" : "Update"}
                    </Button>
                  )}
                  <Button
                    tone="neutral"
                    size="sm"
                    aria-label={`Move ${entry.slug} up`}
                    disabled={busy || index === 0}
                    onClick={() =>
                      library.run(entry.slug, "hub_set_order", {
                        slug: entry.slug,
                        index: index - 1,
                      })
                    }
                  >
                    ↑
                  </Button>
                  <Button
                    tone="neutral"
                    size="sm"
                    aria-label={`Move ${entry.slug} down`}
                    disabled={busy || index === entries.length - 1}
                    onClick={() =>
                      library.run(entry.slug, "hub_set_order", {
                        slug: entry.slug,
                        index: index + 1,
                      })
                    }
                  >
                    ↓
                  </Button>
                  <Button
                    tone="neutral"
                    size="sm"
                    disabled={busy}
                    onClick={() =>
                      library.run(entry.slug, "hub_set_enabled", {
                        slug: entry.slug,
                        enabled: !entry.enabled,
                      })
                    }
                  >
                    {entry.enabled ? "Disable" : "Enable"}
                  </Button>
                  <Button
                    tone="danger"
                    size="sm"
                    disabled={busy}
                    onClick={() => library.run(entry.slug, "hub_uninstall", { slug: entry.slug })}
                  >
                    Remove
                  </Button>
                </div>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

export const ContentModsSection: Slot = ContentMods;
