// Taking deep links: at start and on every "talvorn-link" event the page asks the back end for
// the pending action, which it hands out once; the event's payload is never used. So two events
// for one link give one action, and a link that came before the page was ready is not lost.
import type { LinkAction } from "../bridge";
import type { FrameAction } from "./state";

export interface LinkDeps {
  takePendingLink(): Promise<LinkAction | null>;
  /** Subscribes to "talvorn-link"; answers the unsubscribe. */
  onLinkEvent(handler: () => void): () => void;
  /** The hub's map lookup (`getMap`); rejects when the page has no hub client. */
  getMap(code: string): Promise<{ slug: string }>;
  dispatch(action: FrameAction): void;
}

function isLinkAction(value: unknown): value is LinkAction {
  if (!value || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  switch (v.kind) {
    case "mod":
      return typeof v.slug === "string";
    case "map":
      return typeof v.code === "string";
    case "join":
      return typeof v.lobby === "string";
    case "update":
      return true;
    default:
      return false;
  }
}

/**
 * Starts taking links; answers the function that stops (the event subscription ends). An action
 * already taken is acted on even after the stop: the back end handed it out once, so dropping it
 * would lose the link (React's development mode stops and starts effects once at mount).
 */
export function startDeepLinks(deps: LinkDeps): () => void {
  let seq = 0;

  const act = (action: LinkAction) => {
    const mine = ++seq;
    deps.dispatch({ type: "link", action, seq: mine });
    if (action.kind !== "map") return;
    deps.getMap(action.code).then(
      (map) => {
        if (map && typeof map.slug === "string") {
          deps.dispatch({ type: "mapFound", seq: mine, slug: map.slug });
        }
      },
      () => {
        // An unknown code leaves the maps tab shown.
      },
    );
  };

  const take = () => {
    deps.takePendingLink().then(
      (action) => {
        if (isLinkAction(action)) act(action);
      },
      () => {
        // Nothing to act on.
      },
    );
  };

  const unlisten = deps.onLinkEvent(take);
  take();
  return unlisten;
}
