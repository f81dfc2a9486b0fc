import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { chatInvite, exampleGameFolder, siteHost, siteRoot } from "./config";
import { Sidebar } from "./frame/Sidebar";
import { FrameContext } from "./frame/FrameContext";
import { pageSlots } from "./frame/slots";
import { absolute } from "./hub/client";
import { LaunchGuardProvider } from "./launch/LaunchGuard";
import { installFakeShell, type FakeShell } from "./test/fakeShell";
import { testFrame } from "./test/testFrame";

let fake: FakeShell | null = null;
afterEach(() => {
  cleanup();
  fake?.uninstall();
  fake = null;
});

function withConfig(config: Record<string, unknown> | undefined) {
  fake = installFakeShell();
  fake.shell.config = config;
}

describe("the deployment values come from the shell, not from the page's build", () => {
  it.each([
    [
      "the back end's values",
      { site_url: "https://maker.example:8443/", chat_invite: "https://chat.example/join" },
      ["https://maker.example:8443", "maker.example:8443", "https://chat.example/join"],
    ],
    ["no values", {}, ["https://talvorn.invalid", "talvorn.invalid", "https://talvorn.invalid/discord"]],
    [
      "values that are not texts, or blank",
      { site_url: 5, chat_invite: "  " },
      ["https://talvorn.invalid", "talvorn.invalid", "https://talvorn.invalid/discord"],
    ],
    ["no config at all", undefined, ["https://talvorn.invalid", "talvorn.invalid", "https://talvorn.invalid/discord"]],
  ])("%s", (_, config, [root, host, chat]) => {
    withConfig(config);
    expect([siteRoot(), siteHost(), chatInvite()]).toEqual([root, host, chat]);
  });

  it("is read afresh, so a relative hub image follows the site the shell names", () => {
    withConfig({ site_url: "https://one.example" });
    expect(absolute("/media/a.png")).toBe("https://one.example/media/a.png");
    fake!.shell.config = { site_url: "https://two.example" };
    expect(absolute("/media/a.png")).toBe("https://two.example/media/a.png");
  });

  it("\"Join Discord\" opens the shell's chat invite", () => {
    withConfig({ chat_invite: "https://chat.example/invite/abc" });
    render(
      <FrameContext.Provider value={testFrame()}>
        <LaunchGuardProvider onApplied={() => {}}>
          <Sidebar views={pageSlots.views} />
        </LaunchGuardProvider>
      </FrameContext.Provider>,
    );
    fireEvent.click(screen.getByText("Join Discord"));
    expect(fake!.plugins).toEqual([
      { name: "opener|open_url", args: { url: "https://chat.example/invite/abc" } },
    ]);
  });

  it("the example game folder is the one the back end expands", () => {
    withConfig({ example_game_folder: "/home/ana/.local/share/Steam/steamapps/common/Halo Campaign Evolved" });
    expect(exampleGameFolder()).toBe("/home/ana/.local/share/Steam/steamapps/common/Halo Campaign Evolved");
    withConfig({});
    expect(exampleGameFolder()).toBe("~/.local/share/Steam/steamapps/common/Halo Campaign Evolved");
  });
});
