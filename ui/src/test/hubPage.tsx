// Mounts a piece of a hub page inside the hub context and a hand-made frame, over a fake shell
// and fake hub, for unit tests. The signed-in user is what GET /auth/me answers.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import type { HubUser } from "../bridge";
import { FrameContext, type Frame } from "../frame/FrameContext";
import { HubProvider } from "../hub/HubProvider";
import { fakeHubApi, ok, type HubRoute } from "./fakeHubApi";
import { installFakeShell } from "./fakeShell";
import { testFrame } from "./testFrame";

export function hubUser(overrides: Partial<HubUser> = {}): HubUser {
  return { id: "u-me", username: "me", display_name: null, avatar_url: null, role: "user", ...overrides };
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
  const result = render(
    <HubProvider openProfile={() => {}}>
      <FrameContext.Provider value={theFrame}>{node}</FrameContext.Provider>
    </HubProvider>,
  );
  await act(async () => {});
  await act(async () => {});
  return { ...result, fake, hub, frame: theFrame };
}
