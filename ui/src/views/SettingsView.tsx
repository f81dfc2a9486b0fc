// The Settings view.
import type { Slot } from "../frame/slot";

export const SettingsView: Slot = null;
