// Mounts a piece of a hub page inside the hub context and a hand-made frame, over a fake shell
// and fake hub, for unit tests. The signed-in user is what GET /auth/me answers.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import type { HubUser } from "../bridge";
import { FrameContext, type Frame } from "../frame/FrameContext";
import { HubProvider, useHub, type HubContextValue } from "../hub/HubProvider";
import { fakeHubApi, ok, type HubRoute } from "./fakeHubApi";
import { installFakeShell } from "./fakeShell";
import { testFrame } from "./testFrame";

export function hubUser(overrides: Partial<HubUser> = {}): HubUser {
  return { id: "u-me", username: "me", display_name: null, avatar_url: null, role: "user", ...overrides };
}

/** Keeps the hub context where the test can reach it. */
function HubProbe({ into }: { into: { hub: HubContextValue | null } }) {
  into.hub = useHub();
  return null;
}

export async function mountHubPage(
  node: ReactNode,
  {
    user = null,
    routes = {},
    frame = {},
  }: { user?: HubUser | null; routes?: Record<string, HubRoute>; frame?: Parameters<typeof testFrame>[0] } = {},
) {
  const fake = installFakeShell();
  const hub = fakeHubApi(fake, {
    "GET /auth/me": () => (user ? ok(user) : { status: 401, body: null }),
    ...routes,
  });
  const theFrame: Frame = testFrame(frame);
  const probe: { hub: HubContextValue | null } = { hub: null };
  const result = render(
    <HubProvider openProfile={() => {}}>
      <HubProbe into={probe} />
      <FrameContext.Provider value={theFrame}>{node}</FrameContext.Provider>
    </HubProvider>,
  );
  await act(async () => {});
  await act(async () => {});
  /** Signs another user in (null: signs out), as a new answer of GET /auth/me. */
  const switchUser = async (next: HubUser | null) => {
    hub.route("GET /auth/me", () => (next ? ok(next) : { status: 401, body: null }));
    await act(async () => {
      await probe.hub!.refreshUser();
    });
  };
  return { ...result, fake, hub, frame: theFrame, switchUser };
}
