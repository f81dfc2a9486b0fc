import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Crash, CrashSendAnswer } from "../bridge";
import { HubProvider, useHub, usePairing } from "../hub/HubProvider";
import { fakeHubApi, ok } from "../test/fakeHubApi";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { hubUser } from "../test/hubPage";
import { crash, deferred } from "../test/records";
import { CrashReportSection } from "../views/settings/CrashReportSection";
import { CrashBanner } from "./CrashBanner";

const Banner = CrashBanner!;
const Section = CrashReportSection!;
const SIGNED_OUT = "signed_out: Sign in to the TALVORN hub to send crash reports.";

let fake: FakeShell;
let list: Crash[];
let signedIn: boolean;

beforeEach(() => {
  list = [];
  signedIn = true;
  fake = installFakeShell({
    crash_list: () => list,
    crash_dismiss: ({ id }) => {
      list = list.map((c) => (c.id === id ? { ...c, status: "dismissed" } : c));
      return null;
    },
    crash_decline_dump: ({ id }) => {
      list = list.map((c) => (c.id === id ? { ...c, dump_requested: false } : c));
      return null;
    },
    crash_send_dump: ({ id }) => {
      list = list.map((c) => (c.id === id ? { ...c, dump_requested: false, dump_sent: true } : c));
      return null;
    },
  });
  fakeHubApi(fake, {
    "GET /auth/me": () => (signedIn ? ok(hubUser()) : { status: 401, body: null }),
  });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

/** Marks the crash sent; the hub asks for its dump when `dump` is set. */
function sendAnswers(dump: boolean) {
  fake.handle("crash_send", ({ id }): CrashSendAnswer => {
    list = list.map((c) => (c.id === id ? { ...c, status: "sent", dump_requested: dump } : c));
    return { report_id: "r-1", dump_requested: dump, dump_bytes: 300 * 1024 * 1024 };
  });
}

function PairingState() {
  const { refreshUser } = useHub();
  return (
    <>
      <span data-testid="pairing">{usePairing().open ? "open" : "closed"}</span>
      <button onClick={() => refreshUser()}>signed in again</button>
    </>
  );
}

async function show({ section = false } = {}) {
  render(
    <HubProvider openProfile={() => {}}>
      <Banner />
      {section && <Section />}
      <PairingState />
    </HubProvider>,
  );
  await settle();
}
const settle = () => act(async () => {});
const banner = () => screen.queryByRole("region", { name: "Crash report" });
const text = () => banner()?.querySelector(".crash-banner-text > div")?.textContent ?? null;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
async function click(name: string) {
  fireEvent.click(button(name));
  await settle();
}

const NEW_TEXT =
  "The game crashed 45 seconds into a multiplayer game on B30. Send a crash report so we can find the cause?";
const DUMP_TEXT =
  "Thanks, the report is in. This crash is new to us: would you also send the full crash dump (about 100 MB)?";

describe("the crash banner", () => {
  it("shows nothing without a new crash or a dump request, nor when the list fails", async () => {
    list = [crash("UECC-a", { status: "old" }), crash("UECC-b", { status: "sent" })];
    await show();
    expect(banner()).toBeNull();
    cleanup();
    fake.handle("crash_list", () => {
      throw "Cannot list";
    });
    await show();
    expect(banner()).toBeNull();
  });

  it("a sent report without a dump request holds the thanks until Close", async () => {
    list = [crash("UECC-a", { status: "old" }), crash("UECC-b")];
    sendAnswers(false);
    await show();
    expect(text()).toBe(NEW_TEXT);
    await click("Send report");
    expect(fake.called("crash_send")).toEqual([{ id: "UECC-b" }]);
    expect(text()).toBe("Thanks, the crash report is in.");
    expect(fake.called("crash_list")).toHaveLength(2);
    await click("Close");
    expect(banner()).toBeNull();
  });

  it("when the hub asks for the dump, the banner offers it after the list reloads", async () => {
    list = [crash("UECC-b")];
    sendAnswers(true);
    await show();
    await click("Send report");
    expect(text()).toBe(DUMP_TEXT);
    expect(banner()!.textContent).toContain(
      "It is a copy of the game's memory when it crashed, so it can hold things like your in-game name and what was on screen.",
    );
    await click("Send full dump");
    expect(fake.called("crash_send_dump")).toEqual([{ id: "UECC-b" }]);
    expect(text()).toBe("Thanks, the crash dump is in.");
  });

  it("No thanks declines the dump and holds no message", async () => {
    list = [crash("UECC-b", { status: "sent", dump_requested: true })];
    await show();
    await click("No thanks");
    expect(fake.called("crash_decline_dump")).toEqual([{ id: "UECC-b" }]);
    expect(banner()).toBeNull();
  });

  it("Not now dismisses the crash and moves on to the next new one", async () => {
    list = [crash("UECC-b"), crash("UECC-a", { seconds_since_start: 5400, mode: "campaign" })];
    await show();
    await click("Not now");
    expect(fake.called("crash_dismiss")).toEqual([{ id: "UECC-b" }]);
    expect(text()).toBe(
      "The game crashed 1.5 hours into the campaign on B30. Send a crash report so we can find the cause?",
    );
    await click("Not now");
    expect(banner()).toBeNull();
  });

  it("a sign-in refusal shows its text and turns the button into Sign in to send", async () => {
    list = [crash("UECC-b")];
    fake.handle("crash_send", () => {
      throw SIGNED_OUT;
    });
    await show();
    await click("Send report");
    expect(banner()!.querySelector(".crash-banner-error")!.textContent).toBe(
      "Sign in to the TALVORN hub to send crash reports.",
    );
    // The list reloads after a failed send too.
    expect(fake.called("crash_list")).toHaveLength(2);
    expect(screen.queryByRole("button", { name: "Send report" })).toBeNull();
    await click("Sign in to send");
    expect(screen.getByTestId("pairing").textContent).toBe("open");
    expect(fake.called("crash_send")).toHaveLength(1);
    // A new sign-in may be accepted: the banner offers to send again.
    sendAnswers(false);
    await click("signed in again");
    await click("Send report");
    expect(text()).toBe("Thanks, the crash report is in.");
  });

  it("the dump offer asks for a sign-in after a refusal, and other failures keep the button", async () => {
    list = [crash("UECC-b", { status: "sent", dump_requested: true })];
    fake.handle("crash_send_dump", () => {
      throw "The hub refused the crash dump (413 Payload Too Large)";
    });
    await show();
    await click("Send full dump");
    expect(banner()!.querySelector(".crash-banner-error")!.textContent).toBe(
      "The hub refused the crash dump (413 Payload Too Large)",
    );
    fake.handle("crash_send_dump", () => {
      throw SIGNED_OUT;
    });
    await click("Send full dump");
    expect(screen.queryByRole("button", { name: "Send full dump" })).toBeNull();
    expect(button("Sign in to send")).toBeTruthy();
  });

  it("signed out, the new-crash banner offers the sign-in instead of sending", async () => {
    signedIn = false;
    list = [crash("UECC-b")];
    await show();
    expect(screen.queryByRole("button", { name: "Send report" })).toBeNull();
    await click("Sign in to send");
    expect(screen.getByTestId("pairing").textContent).toBe("open");
  });

  it("a failed dismissal shows its text, keeps the crash and does not reload", async () => {
    list = [crash("UECC-b")];
    fake.handle("crash_dismiss", () => {
      throw "No crash UECC-b on record";
    });
    await show();
    await click("Not now");
    expect(banner()!.querySelector(".crash-banner-error")!.textContent).toBe("No crash UECC-b on record");
    expect(text()).toBe(NEW_TEXT);
    expect(fake.called("crash_list")).toHaveLength(1);
  });

  it("runs one action at a time", async () => {
    list = [crash("UECC-b")];
    const answer = deferred<CrashSendAnswer>();
    fake.handle("crash_send", () => answer.promise);
    await show();
    await click("Send report");
    expect(button("Sending…").disabled).toBe(true);
    expect(button("Not now").disabled).toBe(true);
    fireEvent.click(button("Not now"));
    expect(fake.called("crash_dismiss")).toHaveLength(0);
    await act(async () => answer.resolve({ report_id: "r", dump_requested: false, dump_bytes: 0 }));
    expect(text()).toBe("Thanks, the crash report is in.");
  });

  it("What's sent? lists the report's contents and shows the crash files", async () => {
    list = [crash("UECC-b", { log_saved: true, folder: "/data/crash-reports/UECC-b" })];
    await show();
    await click("What's sent?");
    const details = screen.getByTestId("crash-details");
    expect(Array.from(details.querySelectorAll("div"), (d) => d.textContent)).toEqual([
      "• Where it crashed, the game build, the map, and how long it had run",
      "• A trimmed crash dump: the threads and loaded modules, without the game's memory",
      "• UE4SS.log from that session",
      "• Your installed mods and their versions",
      "• Removed first: your PC's and Epic account's IDs, and your Windows user name in file paths",
    ]);
    await click("Show the crash files");
    expect(fake.plugins.at(-1)).toEqual({
      name: "opener|reveal_item_in_dir",
      args: { path: "/data/crash-reports/UECC-b" },
    });
    await click("Hide details");
    expect(screen.queryByTestId("crash-details")).toBeNull();
    cleanup();
    list = [crash("UECC-b", { log_saved: false })];
    await show();
    await click("What's sent?");
    expect(screen.getByTestId("crash-details").textContent).not.toContain("UE4SS.log");
  });

  it("loads again on crash-detected", async () => {
    await show();
    expect(banner()).toBeNull();
    list = [crash("UECC-b")];
    await act(async () => fake.emit("crash-detected", ["UECC-b"]));
    expect(text()).toBe(NEW_TEXT);
  });
});

describe("the Settings crash list", () => {
  const rows = () => screen.queryAllByTestId("crash-row");
  const rowOf = (id: string) => rows().find((r) => r.dataset.id === id)!;
  const actions = (id: string) => rowOf(id).querySelector(".crash-row-actions")!.textContent;

  it("shows a spinner until the list is known, then No crashes found.", async () => {
    const answer = deferred<Crash[]>();
    fake.handle("crash_list", () => answer.promise);
    render(
      <HubProvider openProfile={() => {}}>
        <Section />
      </HubProvider>,
    );
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    await act(async () => answer.resolve([]));
    expect(screen.getByText("No crashes found.")).toBeTruthy();
  });

  it("a failed load says so instead of reading as no crashes; the next good load clears it", async () => {
    fake.handle("crash_list", () => Promise.reject("Permission denied (os error 13)"));
    await show({ section: true });
    expect(screen.getByText("Could not read the crash reports: Permission denied (os error 13)")).toBeTruthy();
    expect(screen.queryByText("No crashes found.")).toBeNull();
    fake.handle("crash_list", () => []);
    await act(async () => fake.emit("crash-detected", null));
    expect(screen.getByText("No crashes found.")).toBeTruthy();
    expect(screen.queryByText(/Could not read the crash reports/)).toBeNull();
  });

  it.each<[string, Partial<Crash>, boolean, string]>([
    ["a dump request", { status: "sent", dump_requested: true }, true, "FilesSend full dump (100 MB)"],
    ["sent with its dump", { status: "sent", dump_sent: true }, true, "FilesSent with dump"],
    ["sent", { status: "sent" }, false, "FilesSent"],
    ["new, signed in", {}, true, "FilesSend report"],
    ["dismissed, signed out", { status: "dismissed" }, false, "FilesSign in to send"],
  ])("%s: one action", async (_, overrides, user, shown) => {
    signedIn = user;
    list = [crash("UECC-b", overrides)];
    await show({ section: true });
    expect(actions("UECC-b")).toBe(shown);
  });

  it("a row reads the type and date, and the when text with the fault as tooltip", async () => {
    list = [crash("UECC-b", { crash_type: "GPUCrash", map_name: "Blood Gulch" })];
    await show({ section: true });
    const row = rowOf("UECC-b");
    expect(row.querySelector(".crash-row-title")!.textContent).toBe("Graphics crash");
    expect(row.querySelector(".text-muted")!.textContent).toMatch(/^ · .*2026/);
    const when = row.querySelector(".crash-row-when") as HTMLElement;
    expect(when.textContent).toBe("45 seconds into a multiplayer game on Blood Gulch");
    expect(when.title).toBe("Duvivorar-Win64-Shipping.exe+0x1a2b (0xc0000005)");
  });

  it("a refusal shows under its row, without the prefix, and the row keeps Send report", async () => {
    list = [crash("UECC-b", { status: "dismissed" })];
    fake.handle("crash_send", () => {
      throw SIGNED_OUT;
    });
    await show({ section: true });
    fireEvent.click(rowOf("UECC-b").querySelector("button:last-child")!);
    await settle();
    expect(rowOf("UECC-b").querySelector(".crash-row-error")!.textContent).toBe(
      "Sign in to the TALVORN hub to send crash reports.",
    );
    expect(actions("UECC-b")).toBe("FilesSend report");
  });

  it("an action in the list updates the banner, and one in the banner updates the list", async () => {
    list = [crash("UECC-b"), crash("UECC-a", { status: "old" })];
    sendAnswers(true);
    await show({ section: true });
    expect(text()).toBe(NEW_TEXT);
    fireEvent.click(rowOf("UECC-b").querySelector("button:last-child")!);
    await settle();
    expect(text()).toBe(DUMP_TEXT);
    expect(actions("UECC-b")).toBe("FilesSend full dump (100 MB)");
    await click("No thanks");
    expect(banner()).toBeNull();
    expect(actions("UECC-b")).toBe("FilesSent");
    fireEvent.click(rowOf("UECC-a").querySelector("button")!);
    expect(fake.plugins.at(-1)).toEqual({
      name: "opener|reveal_item_in_dir",
      args: { path: "/crashes/UECC-a" },
    });
  });
});
