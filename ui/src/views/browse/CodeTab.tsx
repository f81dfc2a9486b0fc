// Browse Hub's code mods tab: the signed set of UE4SS script mods, with its signature state;
// nothing installs from a set whose signature does not verify.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke, type CodeModRow, type CodeModsStatus } from "../../bridge";
import { Badge, Button, ErrorNote, ShieldIcon, Spinner } from "../../components";
import { formatBytes, shortenHash } from "../../format";
import {
  installCodeMod,
  useAfterCodeModInstall,
  useCodeModInstall,
} from "../../stores/codeModInstall";

const SIGNATURE_FAILED = "The set's signature does not verify; nothing from it will install.";

function IntegrityMark({ integrity }: { integrity: CodeModRow["integrity"] }) {
  switch (integrity) {
    case "verified":
      return (
        <Badge tone="blue" title="The installed files still hash to what the launcher extracted.">
          <ShieldIcon size={12} />
          verified
        </Badge>
      );
    case "modified":
      return (
        <Badge tone="red" title="The installed files have changed since the launcher extracted them.">
          modified
        </Badge>
      );
    case "unverified":
      return (
        <Badge
          tone="amber"
          title="Present on disk, but not installed by this launcher — nothing to check it against."
        >
          unverified
        </Badge>
      );
    default:
      return null;
  }
}

/** The install button's text for a row. */
export function installLabel(mod: CodeModRow, installing: string | null): string {
  const installed = mod.integrity !== "not_installed";
  if (installing === mod.id) return "Installing…";
  if (mod.update_available) return "Update";
  if (installed && mod.integrity !== "verified") return "Reinstall";
  if (installed) return "Installed";
  return "Install";
}

export function CodeTab() {
  const [status, setStatus] = useState<CodeModsStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const { installing, failed } = useCodeModInstall();

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setStatus(await invoke("code_mods_status"));
    } catch (reason) {
      setError(errorText(reason));
    }
    setLoading(false);
  }, []);

  useEffect(() => {
    load();
  }, [load]);

  // A code-mod install from here or from My Mods: the set is read again.
  useAfterCodeModInstall(() => void load());

  const install = (id: string) => {
    setError(null);
    installCodeMod(id);
  };

  const verifiedSet = status?.signature_verified === true;
  return (
    <div className="browse-tab">
      <div className="code-head">
        <h2 className="section-title">Code mods</h2>
        {status &&
          (verifiedSet ? (
            <Badge tone="green" title="manifest.json.sig verified against the pinned key">
              <ShieldIcon size={12} />
              {`signature verified · set v${status.set_version}`}
            </Badge>
          ) : (
            <Badge tone="red">signature failed — installs disabled</Badge>
          ))}
      </div>
      <p className="section-line">
        UE4SS script mods, reviewed in talvorn-core and shipped as an Ed25519-signed set. This
        launcher verifies the signature before installing anything.
      </p>
      {error !== null && <ErrorNote>{error}</ErrorNote>}
      {error === null && failed !== null && <ErrorNote>{failed.error}</ErrorNote>}
      {!status &&
        (loading ? (
          <p className="browse-foot">
            <Spinner size={14} /> Fetching the signed manifest…
          </p>
        ) : (
          <p className="browse-foot">No signed set published yet.</p>
        ))}
      {status && (
        <div className="code-grid">
          {status.mods.map((mod) => {
            const installed = mod.integrity !== "not_installed";
            const current = installed && !mod.update_available && mod.integrity === "verified";
            return (
              <div className="card code-card" key={mod.id} data-testid="code-mod">
                <div className="mod-card-line">
                  <span className="mod-card-name">{mod.id}</span>
                  <Badge tone="neutral">{`v${mod.version}`}</Badge>
                  {mod.category && <Badge tone="neutral">{mod.category}</Badge>}
                  {mod.update_available && <Badge tone="gold">update</Badge>}
                  <IntegrityMark integrity={mod.integrity} />
                </div>
                {mod.summary && <p className="code-card-summary">{mod.summary}</p>}
                <p className="code-card-hash mono" title={mod.sha256}>
                  {`${formatBytes(mod.size)} · sha256 ${shortenHash(mod.sha256)}`}
                </p>
                <Button
                  size="sm"
                  disabled={installing !== null || current || !verifiedSet}
                  title={verifiedSet ? undefined : SIGNATURE_FAILED}
                  onClick={() => install(mod.id)}
                >
                  {installLabel(mod, installing)}
                </Button>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
