// The crash report banner, third of the banners.
import type { Slot } from "../frame/slot";

export const CrashBanner: Slot = null;
