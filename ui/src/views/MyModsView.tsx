// My Mods, the view the launcher opens on: the modding switch, the hub content mods, the UE4SS
// script mods with the signed code-mod set's marks, and the code mods not installed yet. While
// the game is not found or the runtime is not installed, the first set-up screens stand in for
// the lists. The view loads its own data each time it is shown.
import { useCallback, useEffect, useState } from "react";
import {
  errorText,
  invoke,
  type CodeModsStatus,
  type InstallStatus,
  type Ue4ssMod,
} from "../bridge";
import { Button, Spinner, Switch } from "../components";
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import { counted } from "../format";
import { useRequestCounter } from "../requestCounter";
import { GameNotFound } from "../setup/GameNotFound";
import { SETUP_JOB, SetupScreen } from "../setup/SetupScreen";
import { installCodeMod, useAfterCodeModInstall, useCodeModInstall } from "../stores/codeModInstall";
import { activeEntries } from "../stores/hubLibrary";
import { forgetInstallJob } from "../stores/installJobs";
import { ContentModsSection } from "./myMods/ContentModsSection";
import { ScriptModsSection } from "./myMods/ScriptModsSection";
import "./view.css";
import "./myMods/myMods.css";

function MyMods() {
  const frame = useFrame();
  const requests = useRequestCounter();
  const [status, setStatus] = useState<InstallStatus | null>(null);
  const [mods, setMods] = useState<Ue4ssMod[]>([]);
  const [codeMods, setCodeMods] = useState<CodeModsStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [switchBusy, setSwitchBusy] = useState(false);
  const codeInstall = useCodeModInstall();
  const [modsError, setModsError] = useState<string | null>(null);

  // The install status, then with UE4SS the mod list (awaited) and the code-mod status (not
  // awaited). A failure leaves what was loaded; only the newest load's answers are kept.
  const load = useCallback(async () => {
    const request = requests.next();
    try {
      const answer = await invoke("get_install_status");
      if (!requests.isLatest(request)) return;
      setStatus(answer);
      if (answer.ue4ss_installed) {
        // The runtime is in place: a set-up install that ended while My Mods was not shown has
        // nothing left to report.
        forgetInstallJob(SETUP_JOB);
        let list: Ue4ssMod[];
        try {
          list = await invoke("get_mods");
        } catch (reason) {
          if (requests.isLatest(request)) setModsError(errorText(reason));
          throw reason;
        }
        if (!requests.isLatest(request)) return;
        setMods(list);
        setModsError(null);
        invoke("code_mods_status").then(
          (code) => requests.isLatest(request) && setCodeMods(code),
          () => requests.isLatest(request) && setCodeMods(null),
        );
      }
    } catch (reason) {
      console.error("Failed to load the library:", reason);
    }
    if (requests.isLatest(request)) setLoading(false);
  }, [requests]);

  useEffect(() => {
    load();
    return () => requests.invalidate();
  }, [load, requests]);

  // The hub library is page-wide; its integrity marks are asked again each time My Mods is
  // shown, so files removed by hand since the last change are marked.
  const { refresh: refreshLibrary } = frame.hubLibrary;
  useEffect(() => {
    refreshLibrary().catch((reason) => console.error("Failed to refresh the hub library:", reason));
  }, [refreshLibrary]);

  // A code-mod install from here or from Browse Hub: the whole view loads again (no spinner).
  useAfterCodeModInstall(() => void load());

  const reload = useCallback(() => {
    setLoading(true);
    load();
  }, [load]);

  const toggleModding = async () => {
    if (switchBusy || !status) return;
    setSwitchBusy(true);
    try {
      const enabled = await invoke("set_modpack_enabled", { enabled: !status.modpack_enabled });
      setStatus((s) => (s ? { ...s, modpack_enabled: enabled } : s));
    } catch (reason) {
      console.error("Failed to toggle the modpack:", reason);
    } finally {
      setSwitchBusy(false);
    }
  };

  const toggleMod = async (index: number) => {
    const mod = mods[index];
    if (!mod) return;
    try {
      await invoke("toggle_mod", { name: mod.name, enabled: !mod.enabled });
      setMods((list) =>
        list.map((m, i) => (i === index && m.name === mod.name ? { ...m, enabled: !mod.enabled } : m)),
      );
    } catch (reason) {
      console.error("Failed to toggle mod:", reason);
    }
  };

  if (loading) {
    return (
      <div className="view view-loading">
        <Spinner size={24} />
      </div>
    );
  }
  if (status && !status.game_found) return <GameNotFound onCompleted={reload} />;
  if (status && !status.ue4ss_installed) return <SetupScreen status={status} onCompleted={reload} />;

  // The update list counts every kind of update, the hub library's content updates among them.
  const updateCount = frame.updateList.rows.length;
  const nothingInstalled = activeEntries(frame.hubLibrary.state).length === 0 && mods.length === 0;

  return (
    <div className="view my-mods">
      <div className="view-head">
        <h1 className="view-title">My Mods</h1>
        {status && (
          <>
            <Switch
              on={status.modpack_enabled}
              offTone="red"
              label="All mods (UE4SS)"
              title={status.modpack_enabled ? "Disable all mods (UE4SS)" : "Enable all mods (UE4SS)"}
              onToggle={toggleModding}
            />
            <span
              className={`status-pill ${status.modpack_enabled ? "status-pill-on" : "status-pill-off"}`}
            >
              {status.modpack_enabled ? "UE4SS Active" : "UE4SS Disabled"}
            </span>
          </>
        )}
        <div className="view-head-actions">
          {updateCount > 0 && (
            <Button onClick={() => frame.chooseView("updates")}>
              {`${counted(updateCount, "update")} available`}
            </Button>
          )}
          <Button tone="neutral" onClick={() => frame.chooseView("browse")}>
            Find more mods
          </Button>
        </div>
      </div>

      {status && !status.modpack_enabled && (
        <div className="modding-off" role="note">
          <strong>Modding is disabled</strong>
          <p>
            UE4SS is switched off, so code mods and maps will not run. The content mods below still
            load, because the game mounts them itself. Toggle the switch above to re-enable.
          </p>
        </div>
      )}

      {ContentModsSection && <ContentModsSection />}

      {status && (
        <ScriptModsSection
          mods={mods}
          modsError={modsError}
          codeMods={codeMods}
          libraryError={frame.hubLibrary.error}
          codeInstallError={
            codeInstall.failed
              ? `Could not install ${codeInstall.failed.id}: ${codeInstall.failed.error}`
              : null
          }
          installing={codeInstall.installing}
          onToggle={toggleMod}
          onInstall={installCodeMod}
          onOpenUpdates={() => frame.chooseView("updates")}
        />
      )}

      {nothingInstalled && (
        <p className="nothing-installed">
          Nothing installed yet.{" "}
          <button type="button" className="gold-link" onClick={() => frame.chooseView("browse")}>
            Browse the hub
          </button>{" "}
          to get started.
        </p>
      )}
    </div>
  );
}

export const MyModsView: Slot = MyMods;
