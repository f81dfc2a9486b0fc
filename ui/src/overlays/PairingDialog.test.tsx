import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HubAuthStart } from "../bridge";
import { HubProvider, useHub, usePairing } from "../hub/HubProvider";
import { deferred } from "../test/records";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { fakeHubApi, ok } from "../test/fakeHubApi";
import { PairingDialog } from "./PairingDialog";

const Dialog = PairingDialog!;
let fake: FakeShell;
let polls: string[];
let hub: ReturnType<typeof fakeHubApi>;

function SignInButton() {
  const { signIn, user } = useHub();
  return (
    <>
      <button onClick={signIn}>open</button>
      <span data-testid="user">{user?.username ?? "none"}</span>
    </>
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  polls = [];
  fake = installFakeShell({
    hub_auth_start: () => start(),
    hub_auth_poll: () => ({ status: polls.shift() ?? "pending" }),
  });
  hub = fakeHubApi(fake, { "GET /auth/me": () => ({ status: 401, body: { error: "unauthorized" } }) });
});
afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

let start: () => HubAuthStart | Promise<HubAuthStart> = () => pairing(5);
function pairing(interval: unknown): HubAuthStart {
  return {
    user_code: "WXYZ-1234",
    verification_url: "https://talvorn.example/link?code=WXYZ-1234",
    interval: interval as number,
    expires_in: 600,
  };
}

async function openDialog() {
  render(
    <HubProvider openProfile={() => {}}>
      <SignInButton />
      <Dialog />
    </HubProvider>,
  );
  await act(async () => {});
  fireEvent.click(screen.getByText("open"));
  await act(async () => {});
}

const pollCount = () => fake.called("hub_auth_poll").length;
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("polling", () => {
  it.each([
    ["0", 0, 2000],
    ["1", 1, 2000],
    ["absent", undefined, 2000],
    ["not a number", "soon", 2000],
    ["5", 5, 5000],
  ])("an interval of %s polls every max(2 s, interval)", async (_, interval, every) => {
    start = () => pairing(interval);
    await openDialog();
    expect(screen.getByTestId("pairing-code").textContent).toBe("WXYZ-1234");
    await advance(every - 1);
    expect(pollCount()).toBe(0);
    await advance(1);
    expect(pollCount()).toBe(1);
    await advance(every);
    expect(pollCount()).toBe(2);
  });

  it("opens the link page, keeps waiting on an unknown status, and goes on after a failed poll", async () => {
    start = () => pairing(2);
    await openDialog();
    expect(fake.plugins).toEqual([
      { name: "opener|open_url", args: { url: "https://talvorn.example/link?code=WXYZ-1234" } },
    ]);
    polls = ["slow_down"];
    await advance(2000);
    expect(screen.getByText("Waiting for approval…")).toBeTruthy();
    expect(document.querySelector(".tv-error-note")).toBeNull();
    fake.handle("hub_auth_poll", () => Promise.reject("Cannot reach the hub: timed out"));
    await advance(2000);
    expect(screen.getByText("Cannot reach the hub: timed out")).toBeTruthy();
    fake.handle("hub_auth_poll", () => ({ status: "pending" }));
    await advance(2000);
    expect(pollCount()).toBe(3);
  });
});

describe("polls never overlap", () => {
  it("the next poll waits for the answer of the one before, however long it takes", async () => {
    start = () => pairing(2);
    await openDialog();
    const slow = deferred<{ status: string }>();
    fake.handle("hub_auth_poll", () => slow.promise);
    await advance(2000);
    expect(pollCount()).toBe(1);
    await advance(60000);
    expect(pollCount()).toBe(1);
    fake.handle("hub_auth_poll", () => ({ status: "pending" }));
    await act(async () => slow.resolve({ status: "pending" }));
    await advance(1999);
    expect(pollCount()).toBe(1);
    await advance(1);
    expect(pollCount()).toBe(2);
  });

  it("a failed poll is followed by the next one an interval after its answer", async () => {
    start = () => pairing(3);
    await openDialog();
    const failing = deferred<{ status: string }>();
    fake.handle("hub_auth_poll", () => failing.promise);
    await advance(3000);
    await advance(9000);
    expect(pollCount()).toBe(1);
    await act(async () => failing.reject("Cannot reach the hub: hub.example timed out after 180 s"));
    expect(screen.getByText("Cannot reach the hub: hub.example timed out after 180 s")).toBeTruthy();
    fake.handle("hub_auth_poll", () => ({ status: "pending" }));
    await advance(3000);
    expect(pollCount()).toBe(2);
  });
});

describe("the browser", () => {
  it("a browser that does not open is told in the dialog; the code stays and is polled for", async () => {
    start = () => pairing(2);
    fake.shell.opener.openUrl = () => Promise.reject("No application handles https addresses");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openDialog();
    const note = document.querySelector(".tv-error-note")!;
    expect(note.textContent).toContain("No application handles https addresses");
    expect(note.textContent).toContain("/link yourself and enter the code.");
    expect(screen.getByTestId("pairing-code").textContent).toBe("WXYZ-1234");
    expect(screen.getByText("Waiting for approval…")).toBeTruthy();
    await advance(2000);
    expect(pollCount()).toBe(1);

    fireEvent.click(screen.getByText("Open the page again"));
    await act(async () => {});
    expect(document.querySelector(".tv-error-note")!.textContent).toContain(
      "No application handles https addresses",
    );
    fake.shell.opener.openUrl = () => Promise.resolve(null);
    fireEvent.click(screen.getByText("Open the page again"));
    await act(async () => {});
    expect(document.querySelector(".tv-error-note")).toBeNull();
  });
});

describe("outcomes", () => {
  it("approval says so, asks who is signed in, and closes 1200 ms later", async () => {
    start = () => pairing(2);
    await openDialog();
    hub.route("GET /auth/me", () => ok({ id: "u1", username: "ana", display_name: null, avatar_url: null, role: "user" }));
    polls = ["approved"];
    await advance(2000);
    expect(screen.getByText("Linked. Welcome back.")).toBeTruthy();
    expect(screen.getByTestId("user").textContent).toBe("ana");
    await advance(1199);
    expect(screen.queryByRole("dialog")).not.toBeNull();
    await advance(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    await advance(10000);
    expect(pollCount()).toBe(1);
  });

  it.each([
    ["denied", "The request was denied on the website."],
    ["expired", "That code expired. Start again for a fresh one."],
  ])("%s shows its text over the old code and stops polling", async (status, text) => {
    start = () => pairing(2);
    await openDialog();
    polls = [status];
    await advance(2000);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByTestId("pairing-code").textContent).toBe("WXYZ-1234");
    await advance(10000);
    expect(pollCount()).toBe(1);
  });

  it.each(["denied", "expired"])(
    "after %s nothing says it is still waiting, and a new code can be had in place",
    async (status) => {
      start = () => pairing(2);
      await openDialog();
      polls = [status];
      await advance(2000);
      expect(screen.queryByText(/Waiting for approval/)).toBeNull();
      expect(screen.queryByRole("status", { name: "Loading" })).toBeNull();
      expect(screen.queryByText("Open the page again")).toBeNull();
      start = () => ({ ...pairing(2), user_code: "NEW-CODE" });
      fireEvent.click(screen.getByRole("button", { name: "Get a new code" }));
      await act(async () => {});
      expect(fake.called("hub_auth_start")).toHaveLength(2);
      expect(screen.getByTestId("pairing-code").textContent).toBe("NEW-CODE");
      expect(screen.getByText("Waiting for approval…")).toBeTruthy();
      expect(document.querySelector(".tv-error-note")).toBeNull();
      await advance(2000);
      expect(pollCount()).toBe(2);
    },
  );

  it("a failed start shows its text, Retry asks again, and a click outside closes and stops", async () => {
    start = () => Promise.reject("Hub did not return a device code");
    await openDialog();
    expect(screen.getByText("Hub did not return a device code")).toBeTruthy();
    expect(screen.getByText("Asking the hub for a code…")).toBeTruthy();
    start = () => pairing(2);
    fireEvent.click(screen.getByText("Retry"));
    await act(async () => {});
    expect(screen.getByTestId("pairing-code")).toBeTruthy();
    fireEvent.click(document.querySelector(".pairing-overlay")!);
    expect(screen.queryByRole("dialog")).toBeNull();
    await advance(10000);
    expect(pollCount()).toBe(0);
  });
});

it("usePairing outside the provider names itself", () => {
  function Lonely() {
    usePairing();
    return null;
  }
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<Lonely />)).toThrow("usePairing must be used inside a <HubProvider>");
});
