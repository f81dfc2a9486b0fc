import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Crash } from "../../bridge";
import { HubProvider } from "../../hub/HubProvider";
import { fakeHubApi } from "../../test/fakeHubApi";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { crash } from "../../test/records";
import { CrashReportSection } from "./CrashReportSection";

const Section = CrashReportSection!;
const NO_FOLDER = "No crash folder of the game was found, so crash reports are off.";

let fake: FakeShell;
let list: Crash[];

beforeEach(() => {
  list = [];
  fake = installFakeShell({ crash_list: () => list });
  fakeHubApi(fake, { "GET /auth/me": () => ({ status: 401, body: null }) });
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

async function show() {
  render(
    <HubProvider openProfile={() => {}}>
      <Section />
    </HubProvider>,
  );
  await act(async () => {});
}

describe("the Settings crash section without a crash folder", () => {
  it.each<[string, (() => boolean) | null, string]>([
    ["the back end found no crash folder", () => false, NO_FOLDER],
    ["it found one", () => true, "No crashes found."],
    ["it cannot answer (an older back end)", null, "No crashes found."],
  ])("an empty list when %s", async (_, found, shown) => {
    if (found) fake.handle("crash_folders_found", found);
    await show();
    expect(screen.getByText(shown)).toBeTruthy();
    expect(fake.called("crash_folders_found")).toHaveLength(1);
  });

  it("lists the crashes it has without asking", async () => {
    list = [crash("UECC-b")];
    fake.handle("crash_folders_found", () => false);
    await show();
    expect(screen.getAllByTestId("crash-row")).toHaveLength(1);
    expect(screen.queryByText(NO_FOLDER)).toBeNull();
    expect(fake.called("crash_folders_found")).toHaveLength(0);
  });

  it("shows the crashes again once a crash-detected event brings some", async () => {
    fake.handle("crash_folders_found", () => false);
    await show();
    expect(screen.getByText(NO_FOLDER)).toBeTruthy();
    list = [crash("UECC-b")];
    await act(async () => fake.emit("crash-detected", ["UECC-b"]));
    expect(screen.getAllByTestId("crash-row")).toHaveLength(1);
    expect(screen.queryByText(NO_FOLDER)).toBeNull();
  });
});
