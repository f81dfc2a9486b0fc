// Renders a view inside the real app frame (sidebar, header, stores, hub context, launch guard)
// for unit tests: the view takes the place of `at` (default the start view, "mods") and is shown.
// Install a fake shell (fakeShell.ts) first; the frame calls `take_pending_link`,
// `get_build_info` and `get_install_status` at start, which may simply fail.
import { fireEvent, render, screen } from "@testing-library/react";
import type { ComponentType } from "react";
import { App } from "../frame/App";
import { pageSlots, type FrameSlots } from "../frame/slots";
import { VIEWS, type ViewId } from "../frame/state";

export function renderInFrame(
  View: ComponentType,
  { at = "mods", slots = {} }: { at?: ViewId; slots?: Partial<FrameSlots> } = {},
) {
  const result = render(
    <App
      slots={{ ...pageSlots, ...slots, views: { ...pageSlots.views, ...slots.views, [at]: View } }}
    />,
  );
  if (at !== "mods") {
    const label = VIEWS.find((v) => v.id === at)!.label;
    fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${label}`) }));
  }
  return result;
}
