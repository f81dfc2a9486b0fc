// The game-location panel, shared by the Game Not Found screen and the Settings view: where the
// game was found and how, a check of the folder the player types or picks, and storing it.
import { useEffect, useState } from "react";
import {
  errorText,
  invoke,
  pickFolder,
  type InstallStatus,
  type PathCheck,
} from "../bridge";
import { FolderIcon } from "../components";
import { exampleGameFolder } from "../config";
import "../views/view.css";
import "./setup.css";

const SOURCE_LABELS: Record<string, string> = {
  manual: "Set by you",
  env: "From TALVORN_GAME_DIR",
  auto: "Detected automatically",
  none: "Not found",
};

/** The pill's text for a status's `source`; no status yet reads as "none". */
export function sourceLabel(source: string | null | undefined): string {
  const key = source ?? "none";
  return SOURCE_LABELS[key] ?? key;
}

export function GameLocationPanel({ onChanged }: { onChanged?(status: InstallStatus): void }) {
  const [status, setStatus] = useState<InstallStatus | null>(null);
  const [text, setText] = useState("");
  const [check, setCheck] = useState<PathCheck | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke("get_install_status").then(
      (answer) => live && setStatus(answer),
      (reason) => live && setError(errorText(reason)),
    );
    return () => {
      live = false;
    };
  }, []);

  // Checks are not ordered: the last answer to arrive is the one shown.
  const checkText = (value: string) => {
    // A new check replaces whatever went wrong before it.
    setError(null);
    const path = value.trim();
    if (path === "") {
      setCheck(null);
      return;
    }
    invoke("check_install_path", { path }).then(setCheck, (reason) => {
      setCheck(null);
      setError(errorText(reason));
    });
  };

  const edit = (value: string) => {
    setText(value);
    checkText(value);
  };

  const browse = () => {
    pickFolder().then(
      (folder) => {
        if (folder) edit(folder);
      },
      (reason) => setError(errorText(reason)),
    );
  };

  const save = async (path: string | null) => {
    setSaving(true);
    setError(null);
    try {
      const answer = await invoke("set_install_path", { path });
      setStatus(answer);
      setText("");
      setCheck(null);
      onChanged?.(answer);
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setSaving(false);
    }
  };

  const found = status?.game_found ?? false;
  const shownPath = status?.install_path ?? status?.manual_path ?? "Not found";

  return (
    <section className="game-location">
      <h2 className="section-title">
        <FolderIcon size={18} />
        Game Location
      </h2>
      <div className="card game-location-card">
        <div className="game-location-head">
          <span className="game-location-label">Install folder</span>
          <span className={`source-pill ${found ? "source-pill-found" : "source-pill-missing"}`}>
            {sourceLabel(status?.source)}
          </span>
        </div>
        <div className="mono game-location-path selectable">{shownPath}</div>
        {status && !status.game_found && status.manual_path && (
          <p className="text-red">
            That folder is not there any more, or no longer holds the game. Pick it again below, or
            go back to detecting it automatically.
          </p>
        )}
        {status?.source === "env" && (
          <p className="text-muted">
            Set by the <code>TALVORN_GAME_DIR</code> environment variable. Choosing a folder here
            overrides it.
          </p>
        )}
        {status?.source === "manual" && (
          <button
            type="button"
            className="link-button"
            disabled={saving}
            onClick={() => save(null)}
          >
            Detect automatically instead
          </button>
        )}
      </div>

      <label className="field-label" htmlFor="game-location-input">
        Choose the folder holding the game
      </label>
      <div className="field-row">
        <input
          id="game-location-input"
          className="text-field mono"
          type="text"
          spellCheck={false}
          placeholder={exampleGameFolder()}
          value={text}
          onChange={(event) => edit(event.target.value)}
        />
        <button type="button" className="plain-button" onClick={browse}>
          Browse…
        </button>
      </div>
      <p className="field-hint">
        The game folder, or anything inside it — <code>Duvivorar</code>, the <code>Win64</code>{" "}
        folder, or the executable itself.
      </p>
      {check && (
        <p className={check.valid ? "text-green" : "text-red"} data-testid="path-check">
          {check.message}
        </p>
      )}
      {check?.valid && (
        <button
          type="button"
          className="tv-accent accent-button"
          disabled={saving}
          onClick={() => save(check.resolved ?? text.trim())}
        >
          {saving ? "Saving…" : "Use this folder"}
        </button>
      )}
      {error !== null && <p className="text-red game-location-error">{error}</p>}
    </section>
  );
}
