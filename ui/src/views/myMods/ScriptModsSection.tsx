// The script mods of My Mods: the UE4SS Lua mods of the game's ue4ss/Mods folder, each with its
// switch and the signed code-mod set's marks, and the mods of the signed set not installed yet.
import type { ReactNode } from "react";
import type { CodeModRow, CodeModsStatus, Ue4ssMod } from "../../bridge";
import { Badge, Button, ErrorNote, ShieldIcon, Switch } from "../../components";

/**
 * The integrity badge of a UE4SS mod, by the `integrity` of the code mod of its name; a mod of
 * the runtime (`runtime`, listed in the runtime's manifest) that is no code mod is the launcher's.
 */
export function IntegrityBadge({
  codeMod,
  runtime = false,
}: {
  codeMod: CodeModRow | undefined;
  runtime?: boolean;
}) {
  if (runtime && (codeMod === undefined || codeMod.integrity === "not_installed")) {
    return (
      <Badge
        tone="blue"
        title="Installed with UE4SS by the launcher: part of the runtime's signed manifest, checked by Verify Installation in Settings."
      >
        <ShieldIcon />
        UE4SS
      </Badge>
    );
  }
  switch (codeMod?.integrity) {
    case "verified":
      return (
        <Badge
          tone="blue"
          title="Installed from the Ed25519-signed set, and the files on disk still match what was installed."
        >
          <ShieldIcon />
          signed
        </Badge>
      );
    case "modified":
      return (
        <Badge
          tone="red"
          title="This mod is in the signed set, but its files have changed since the launcher installed them. Reinstall it from Browse Hub to get the signed copy back."
        >
          modified
        </Badge>
      );
    case "unverified":
      return (
        <Badge
          tone="amber"
          title="In the signed set, but the launcher could not check it against the set — usually because the release server was unreachable, or because this install is on an older version than the set publishes."
        >
          unverified
        </Badge>
      );
    default:
      return (
        <Badge
          tone="neutral"
          title="Found in ue4ss/Mods but not part of the signed set — the launcher did not install it and cannot vouch for it."
        >
          unmanaged
        </Badge>
      );
  }
}

export interface ScriptModsProps {
  mods: readonly Ue4ssMod[];
  /** Why the mod list could not be read, or null; a failed read is not an empty folder. */
  modsError?: string | null;
  codeMods: CodeModsStatus | null;
  /** The hub library's error, shown here as well as in the content section. */
  libraryError: string | null;
  codeInstallError: string | null;
  /** The code mod being installed, or null. */
  installing: string | null;
  onToggle(index: number): void;
  onInstall(id: string): void;
  onOpenUpdates(): void;
}

export function ScriptModsSection({
  mods,
  modsError = null,
  codeMods,
  libraryError,
  codeInstallError,
  installing,
  onToggle,
  onInstall,
  onOpenUpdates,
}: ScriptModsProps) {
  const codeMod = (name: string) => codeMods?.mods.find((m) => m.id === name);
  const notInstalled = codeMods?.mods.filter((m) => m.integrity === "not_installed") ?? [];
  const enabled = mods.filter((m) => m.enabled).length;

  return (
    <section className="mods-section" aria-labelledby="script-mods-title">
      <h2 className="section-title" id="script-mods-title">
        Script mods
      </h2>
      <p className="section-line">
        {modsError !== null && mods.length === 0
          ? "UE4SS Lua running inside the game."
          : "UE4SS Lua running inside the game. " +
            (mods.length === 0 ? "None found in ue4ss/Mods." : `${enabled} of ${mods.length} enabled.`)}
      </p>
      {modsError !== null && <ErrorNote>{`Could not read ue4ss/Mods: ${modsError}`}</ErrorNote>}
      {libraryError !== null && <ErrorNote>{libraryError}</ErrorNote>}
      {codeInstallError !== null && <ErrorNote>{codeInstallError}</ErrorNote>}

      {mods.length === 0 && modsError !== null ? null : mods.length === 0 ? (
        <p className="dashed-box">
          {"No script mods installed" +
            (notInstalled.length > 0
              ? " — install any of the signed set below."
              : ". The signed set could not be reached; try again from Browse Hub.")}
        </p>
      ) : (
        <ul className="mod-cards">
          {mods.map((mod, index) => {
            const code = codeMod(mod.name);
            const version = code?.installed_version ? code.installed_version : mod.version;
            return (
              <li
                key={`${index}:${mod.name}`}
                className={mod.enabled ? "card mod-card" : "card mod-card mod-card-off"}
                data-testid="script-mod"
              >
                <Switch
                  on={mod.enabled}
                  label={`${mod.enabled ? "Disable" : "Enable"} ${mod.name}`}
                  onToggle={() => onToggle(index)}
                />
                <div className="mod-card-body">
                  <div className="mod-card-line">
                    <span className="mod-card-name">{mod.name}</span>
                    {version && <Badge tone="neutral">{`v${version}`}</Badge>}
                    <IntegrityBadge codeMod={code} runtime={mod.runtime === true} />
                    {code?.update_available && (
                      <>
                        <Badge tone="gold">{`v${code.version} available`}</Badge>
                        <Button size="sm" onClick={onOpenUpdates}>
                          Update
                        </Button>
                      </>
                    )}
                  </div>
                  <p className="mod-card-text">{code?.summary || mod.description}</p>
                </div>
              </li>
            );
          })}
        </ul>
      )}

      {notInstalled.length > 0 && (
        <div className="available">
          <h3 className="sub-heading">Available to install</h3>
          <p className="section-line">
            Part of the Ed25519-signed set, not installed here. The launcher verifies each download
            against the signed manifest before it writes anything.
          </p>
          <ul className="mod-cards">
            {notInstalled.map((mod) => (
              <AvailableCard key={mod.id} mod={mod}>
                <Button
                  tone="neutral"
                  size="sm"
                  disabled={installing !== null}
                  onClick={() => onInstall(mod.id)}
                >
                  {installing === mod.id ? "Installing…" : "Install"}
                </Button>
              </AvailableCard>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

function AvailableCard({ mod, children }: { mod: CodeModRow; children: ReactNode }) {
  return (
    <li className="mod-card mod-card-available" data-testid="available-mod">
      <div className="mod-card-body">
        <div className="mod-card-line">
          <span className="mod-card-name">{mod.id}</span>
          <Badge tone="neutral">{`v${mod.version}`}</Badge>
          {mod.category && <Badge tone="blue">{mod.category}</Badge>}
        </div>
        {mod.summary && <p className="mod-card-text">{mod.summary}</p>}
      </div>
      {children}
    </li>
  );
}
