import type { ComponentType } from "react";
import { invoke } from "../bridge";
import {
  Badge,
  CompassIcon,
  DiscordIcon,
  DownloadIcon,
  ExternalLink,
  GearIcon,
  PuzzleIcon,
  UsersIcon,
  WrenchIcon,
} from "../components";
import { chatInvite } from "../config";
import { counted } from "../format";
import { useLaunchGuard } from "../launch/LaunchGuard";
import { useFrame } from "./FrameContext";
import type { FrameSlots } from "./slots";
import { VIEWS, type ViewId } from "./state";

const ICONS: Record<ViewId, ComponentType<{ size?: number }>> = {
  mods: PuzzleIcon,
  multiplayer: UsersIcon,
  tools: WrenchIcon,
  browse: CompassIcon,
  updates: DownloadIcon,
  settings: GearIcon,
};

/** The launcher pill shows while a newer launcher is known in one of these states. */
const PILL_STATES = new Set(["available", "dismissed", "error"]);

export function Sidebar({ views }: { views: FrameSlots["views"] }) {
  const frame = useFrame();
  const guard = useLaunchGuard();
  const updates = frame.updateList.rows.length;
  const { updater } = frame;

  const launch = () => {
    guard
      .run({ launch: () => invoke("launch_game") })
      .catch((error) => console.error("Could not launch the game:", error));
  };

  return (
    <aside className="sidebar">
      <div className="brand">
        <div className="brand-name">TALVORN</div>
        <div className="brand-sub">Mod Launcher</div>
      </div>
      <nav className="nav" aria-label="Views">
        {VIEWS.filter((v) => views[v.id]).map((v) => {
          const Icon = ICONS[v.id];
          const active = frame.state.view === v.id;
          return (
            <button
              key={v.id}
              type="button"
              className={active ? "nav-item nav-item-active" : "nav-item"}
              aria-current={active ? "page" : undefined}
              onClick={() => frame.chooseView(v.id)}
            >
              <Icon size={18} />
              <span className="nav-label">{v.label}</span>
              {v.id === "updates" && updates > 0 && (
                <Badge tone="gold" title={`${counted(updates, "update")} available`}>
                  {updates}
                </Badge>
              )}
            </button>
          );
        })}
      </nav>
      <div className="sidebar-foot">
        {updater.version && PILL_STATES.has(updater.status) && (
          <button type="button" className="launcher-pill" onClick={() => frame.chooseView("updates")}>
            <span className="pulse-dot pulse-dot-gold" aria-hidden="true" />
            {`Launcher v${updater.version} available`}
          </button>
        )}
        <button type="button" className="tv-accent play-button" onClick={launch}>
          ▶ Launch Game
        </button>
        <ExternalLink href={chatInvite()} className="chat-link">
          <DiscordIcon size={16} />
          Join Discord
        </ExternalLink>
      </div>
    </aside>
  );
}
