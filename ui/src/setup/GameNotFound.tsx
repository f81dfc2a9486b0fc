// The screen My Mods shows while the game is not found: what to do, a link to the game's store
// page, and the game-location panel. A save that finds the game completes the screen.
import { ExternalLink, WarningIcon } from "../components";
import { storePage } from "../config";
import { GameLocationPanel } from "./GameLocationPanel";
import "../views/view.css";
import "./setup.css";

export function GameNotFound({ onCompleted }: { onCompleted(): void }) {
  return (
    <div className="setup-screen">
      <WarningIcon size={40} className="setup-icon text-red" />
      <h1 className="setup-title">Game Not Found</h1>
      <p className="setup-text">
        Could not detect <strong>Halo Campaign Evolved</strong> in any of the usual places. If it
        is installed somewhere else — another drive, a moved folder — point TALVORN at it below.
        Otherwise install it first, then relaunch TALVORN.
      </p>
      <ExternalLink href={storePage} className="store-link">
        View on Steam →
      </ExternalLink>
      <hr className="rule" />
      <div className="setup-panel">
        <GameLocationPanel
          onChanged={(status) => {
            if (status.game_found) onCompleted();
          }}
        />
      </div>
    </div>
  );
}
