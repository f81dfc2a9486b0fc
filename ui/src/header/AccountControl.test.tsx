import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { siteRoot } from "../config";
import { HubProvider } from "../hub/HubProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { fakeHubApi, ok } from "../test/fakeHubApi";
import { AccountControl } from "./AccountControl";

const Control = AccountControl!;
let fake: FakeShell;
let hub: ReturnType<typeof fakeHubApi>;

beforeEach(() => {
  fake = installFakeShell({ hub_sign_out: () => null });
  hub = fakeHubApi(fake, {
    "GET /auth/me": () =>
      ok({ id: "u1", username: "ana_k", display_name: "", avatar_url: null, role: "user" }),
  });
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

it("shows the user's pill and menu; keys open on the site, sign-out asks again and shows the button", async () => {
  render(
    <HubProvider openProfile={() => {}}>
      <Control />
    </HubProvider>,
  );
  await act(async () => {});
  const pill = screen.getByRole("button", { name: /ana_k/ });
  expect(document.querySelector(".account-initial")!.textContent).toBe("A");
  fireEvent.click(pill);
  expect(screen.getByText("Signed in to the Hub as @ana_k")).toBeTruthy();
  fireEvent.keyDown(document, { key: "Escape" });
  expect(screen.queryByRole("menu")).toBeNull();

  fireEvent.click(pill);
  fireEvent.click(screen.getByRole("menuitem", { name: "Manage keys ↗" }));
  expect(screen.queryByRole("menu")).toBeNull();
  expect(fake.plugins).toEqual([{ name: "opener|open_url", args: { url: siteRoot() + "/account/keys" } }]);

  hub.route("GET /auth/me", () => ({ status: 401, body: null }));
  fake.handle("hub_sign_out", () => Promise.reject("could not delete the sign-in"));
  fireEvent.click(pill);
  fireEvent.click(screen.getByRole("menuitem", { name: "Sign out" }));
  await act(async () => {});
  expect(fake.called("hub_sign_out")).toHaveLength(1);
  expect(hub.of("GET /auth/me")).toHaveLength(2);
  expect(screen.getByRole("button", { name: "Sign in to the Hub" })).toBeTruthy();
});
