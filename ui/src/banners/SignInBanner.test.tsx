import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HubUser, SessionStatus } from "../bridge";
import { HubProvider, useHub } from "../hub/HubProvider";
import { SIGN_IN_BANNER_DISMISSED } from "../storage";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { fakeHubApi, ok } from "../test/fakeHubApi";
import { deferred } from "../test/records";
import { bannerFor, SignInBanner } from "./SignInBanner";

const Banner = SignInBanner!;
const DAY = 86_400_000;
const now = Date.parse("2026-03-01T12:00:00Z");
const at = (days: number) => new Date(now + days * DAY).toISOString();

describe("the days left of an ok sign-in", () => {
  it.each([
    [13.2, "Your hub sign-in expires in 14 days. Sign in again to keep public multiplayer games working."],
    [1.5, "Your hub sign-in expires in 2 days. Sign in again to keep public multiplayer games working."],
    [1, "Your hub sign-in expires in 1 day. Sign in again to keep public multiplayer games working."],
    [0.4, "Your hub sign-in expires today. Sign in again to keep public multiplayer games working."],
    [-2, "Your hub sign-in expires today. Sign in again to keep public multiplayer games working."],
    [14, null],
    [30, null],
  ])("%f days", (days, text) => {
    expect(bannerFor({ state: "ok", expires_at: at(days) }, now)?.text ?? null).toBe(text);
  });

  it.each([null, "", "next tuesday"])("expires_at %j shows nothing", (expires) => {
    expect(bannerFor({ state: "ok", expires_at: expires }, now)).toBeNull();
  });

  it("offline and unknown states show nothing", () => {
    expect(bannerFor({ state: "offline", expires_at: null }, now)).toBeNull();
    expect(bannerFor({ state: "weird" as SessionStatus["state"], expires_at: null }, now)).toBeNull();
  });
});

describe("the banner", () => {
  let fake: FakeShell;
  let hub: ReturnType<typeof fakeHubApi>;
  let session: SessionStatus | Promise<SessionStatus>;
  const status = (state: SessionStatus["state"]): SessionStatus => ({
    state,
    user: null,
    expires_at: null,
    missing_scopes: [],
  });
  const user: HubUser = { id: "u1", username: "ana", display_name: "Ana", avatar_url: null, role: "user" };

  beforeEach(() => {
    window.localStorage.clear();
    session = status("signed_out");
    fake = installFakeShell({ hub_session_check: () => session, hub_sign_out: () => null });
    hub = fakeHubApi(fake, { "GET /auth/me": () => ({ status: 401, body: null }) });
  });
  afterEach(() => {
    cleanup();
    fake.uninstall();
  });

  function SignOut() {
    const { signOut, refreshUser } = useHub();
    return (
      <>
        <button onClick={() => signOut()}>sign out</button>
        <button onClick={() => refreshUser()}>refresh</button>
      </>
    );
  }
  async function show() {
    render(
      <HubProvider openProfile={() => {}}>
        <Banner />
        <SignOut />
      </HubProvider>,
    );
    await act(async () => {});
  }
  const text = () => document.querySelector(".signin-banner-text")?.textContent ?? null;

  it("signed out: Not now puts it away for good; a stored dismissal keeps it hidden", async () => {
    await show();
    expect(text()).toBe(
      "Sign in to the TALVORN hub to host and join public multiplayer games, rate mods and comment.",
    );
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
    fireEvent.click(screen.getByText("Not now"));
    expect(text()).toBeNull();
    expect(window.localStorage.getItem(SIGN_IN_BANNER_DISMISSED)).toBe("1");
    cleanup();
    await show();
    expect(text()).toBeNull();
  });

  it("expired: Not now hides it for this run only and stores nothing", async () => {
    session = status("expired");
    await show();
    expect(text()).toBe("Your hub sign-in has expired or was revoked. Public multiplayer games need it.");
    expect(screen.getByRole("button", { name: "Sign in again" })).toBeTruthy();
    fireEvent.click(screen.getByText("Not now"));
    expect(text()).toBeNull();
    expect(window.localStorage.getItem(SIGN_IN_BANNER_DISMISSED)).toBeNull();
  });

  it("asks again when the user changes and drops the answer for an older user", async () => {
    const first = deferred<SessionStatus>();
    session = first.promise;
    await show();
    expect(fake.called("hub_session_check")).toHaveLength(1);
    // The user signs in before the first answer arrives.
    hub.route("GET /auth/me", () => ok(user));
    session = { ...status("missing_scope"), user };
    fireEvent.click(screen.getByText("refresh"));
    await act(async () => {});
    expect(fake.called("hub_session_check")).toHaveLength(2);
    expect(text()).toBe("Your hub sign-in is from before public games. Sign in again to list your games.");
    await act(async () => first.resolve(status("expired")));
    expect(text()).toBe("Your hub sign-in is from before public games. Sign in again to list your games.");
  });
});
