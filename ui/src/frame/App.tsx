// The app frame: the sidebar, the banners, the header, the main area (which alone scrolls) and
// the overlays; the frame state with its navigation rules; the page-wide stores; deep links and
// update mode. Everything sits inside the hub context and the launch guard.
import { useCallback, useEffect, useMemo, useReducer, useRef, type Dispatch } from "react";
import { invoke, listen } from "../bridge";
import { HubProvider, useHub } from "../hub/HubProvider";
import { LaunchGuardProvider, useLaunchGuard } from "../launch/LaunchGuard";
import { useHubLibrary } from "../stores/hubLibrary";
import { useLauncherUpdater } from "../stores/launcherUpdater";
import { useUpdateList, type UpdateRow } from "../stores/updateList";
import { useWhatsNewQueue } from "../stores/whatsNew";
import { startDeepLinks } from "./deepLinks";
import { FrameContext, useFrame, type Frame, type Navigation } from "./FrameContext";
import { Header } from "./Header";
import { Sidebar } from "./Sidebar";
import { pageSlots, type FrameSlots } from "./slots";
import { frameReducer, initialFrameState, type FrameAction } from "./state";

function logFailure(what: string) {
  return (error: unknown) => console.error(what, error);
}

export function App({ slots = pageSlots }: { slots?: FrameSlots }) {
  const [state, dispatch] = useReducer(frameReducer, initialFrameState);
  const navigation = useMemo<Navigation>(
    () => ({
      chooseView: (view) => dispatch({ type: "chooseView", view }),
      openMod: (slug) => dispatch({ type: "openMod", slug }),
      closeMod: () => dispatch({ type: "closeMod" }),
      openUser: (id) => dispatch({ type: "openUser", id }),
      closeUser: () => dispatch({ type: "closeUser" }),
      setBrowseTab: (tab) => dispatch({ type: "setBrowseTab", tab }),
      clearPendingLobby: () => dispatch({ type: "clearPendingLobby" }),
    }),
    [],
  );

  const updater = useLauncherUpdater();
  // A hub change that landed can change what is out of date: the update list collects again.
  const onHubChange = useCallback(() => {
    stores.current.updateList
      ?.refresh()
      .catch(logFailure("Failed to refresh the update list:"));
  }, []);
  const hubLibrary = useHubLibrary({ onChange: onHubChange });
  const whatsNew = useWhatsNewQueue();
  // The callbacks below outlive a render: they read the stores as they are when they run.
  const stores = useRef({ hubLibrary, whatsNew, updateList: null as null | Frame["updateList"] });
  stores.current.hubLibrary = hubLibrary;
  stores.current.whatsNew = whatsNew;

  const refreshLibrary = useCallback(() => {
    const library = stores.current.hubLibrary;
    library
      .refresh()
      .then(() => stores.current.hubLibrary.checkUpdates())
      .catch(logFailure("Failed to refresh the hub library:"));
  }, []);

  // Updates applied from the Updates view: tell the what's-new queue, then refresh the library
  // and, after that, ask for hub updates again.
  const onUpdatesApplied = useCallback(
    (rows: readonly UpdateRow[]) => {
      stores.current.whatsNew.announce(rows);
      refreshLibrary();
    },
    [refreshLibrary],
  );
  const updateList = useUpdateList({ updater, onApplied: onUpdatesApplied });
  stores.current.updateList = updateList;

  // Updates applied by the launch guard: the update list, then the library and its updates.
  const onGuardApplied = useCallback(() => {
    stores.current.updateList
      ?.refresh()
      .catch(logFailure("Failed to refresh the update list:"));
    refreshLibrary();
  }, [refreshLibrary]);

  const frame = useMemo<Frame>(
    () => ({ ...navigation, state, hubLibrary, updateList, whatsNew, updater }),
    [navigation, state, hubLibrary, updateList, whatsNew, updater],
  );

  return (
    <FrameContext.Provider value={frame}>
      <HubProvider openProfile={navigation.openUser}>
        <LaunchGuardProvider onApplied={onGuardApplied}>
          <Shell slots={slots} dispatch={dispatch} />
        </LaunchGuardProvider>
      </HubProvider>
    </FrameContext.Provider>
  );
}

function Shell({ slots, dispatch }: { slots: FrameSlots; dispatch: Dispatch<FrameAction> }) {
  const frame = useFrame();
  const hub = useHub();
  const guard = useLaunchGuard();
  const client = useRef(hub.client);
  client.current = hub.client;
  const guardRef = useRef(guard);
  guardRef.current = guard;

  // Deep links: take the pending one now and on every "talvorn-link".
  useEffect(
    () =>
      startDeepLinks({
        takePendingLink: () => invoke("take_pending_link"),
        onLinkEvent: (handler) => listen("talvorn-link", handler),
        getMap: (code) => client.current.getMap(code),
        dispatch,
      }),
    [dispatch],
  );

  // Update mode: each raise of the request counter runs the guard in update mode.
  const { updateRequest } = frame.state;
  useEffect(() => {
    if (updateRequest === 0) return;
    guardRef.current
      .run({ launch: () => invoke("launch_game"), update: true })
      .catch(logFailure("Update mode failed:"));
  }, [updateRequest]);

  const { banners, overlays } = slots;
  return (
    <div className="frame">
      <Sidebar views={slots.views} />
      <div className="frame-column">
        {banners.selfUpdate && <banners.selfUpdate />}
        {banners.signIn && <banners.signIn />}
        {banners.crash && <banners.crash />}
        <Header accountControl={slots.accountControl} />
        <MainArea slots={slots} />
      </div>
      {overlays.whatsNew && <overlays.whatsNew />}
      {overlays.pairing && <overlays.pairing />}
      {overlays.launchGuard && <overlays.launchGuard />}
      {overlays.mediaViewer && <overlays.mediaViewer />}
    </div>
  );
}

// The user page over the mod page over the active view.
function MainArea({ slots }: { slots: FrameSlots }) {
  const { state } = useFrame();
  const UserPage = slots.userPage;
  const ModPage = slots.modPage;
  const View = slots.views[state.view];
  let content = null;
  if (state.openUser !== null) {
    content = UserPage && <UserPage key={`user:${state.openUser}`} />;
  } else if (state.openMod !== null) {
    content = ModPage && <ModPage key={`mod:${state.openMod}`} />;
  } else {
    content = View && <View key={state.view} />;
  }
  return (
    <main
      className="main"
      data-view={state.view}
      data-mod={state.openMod ?? undefined}
      data-user={state.openUser ?? undefined}
    >
      {content}
    </main>
  );
}
