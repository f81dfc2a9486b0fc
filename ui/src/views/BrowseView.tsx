// The Browse Hub view, with its tabs (the frame keeps the tab): content mods, maps and the
// signed set of code mods.
import { siteHost } from "../config";
import { useFrame } from "../frame/FrameContext";
import type { Slot } from "../frame/slot";
import type { BrowseTab } from "../frame/state";
import { CodeTab } from "./browse/CodeTab";
import { ContentTab } from "./browse/ContentTab";
import { MapsTab } from "./browse/MapsTab";
import "./view.css";
import "./browse/browse.css";

const TABS: readonly { id: BrowseTab; label: string; tip: string }[] = [
  { id: "content", label: "Content mods", tip: "Community game data — textures, weapons, tuning" },
  { id: "maps", label: "Maps", tip: "The classic maps and community maps, by game type and size" },
  { id: "code", label: "Code mods", tip: "Signed UE4SS scripts from talvorn-core" },
];

function Browse() {
  const frame = useFrame();
  const tab = frame.state.browseTab;
  return (
    <div className="view browse">
      <div>
        <h1 className="view-title">Browse the Hub</h1>
        <p className="view-subtitle">
          {`Everything published on ${siteHost()}. Installed mods are managed under My Mods.`}
        </p>
      </div>
      <div className="browse-tabs" role="tablist">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === tab}
            className={t.id === tab ? "browse-tab-button browse-tab-button-on" : "browse-tab-button"}
            title={t.tip}
            onClick={() => frame.setBrowseTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {tab === "content" && <ContentTab />}
      {tab === "maps" && <MapsTab />}
      {tab === "code" && <CodeTab />}
    </div>
  );
}

export const BrowseView: Slot = Browse;
