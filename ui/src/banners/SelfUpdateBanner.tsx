// The launcher self-update banner, first of the banners.
import type { Slot } from "../frame/slot";

export const SelfUpdateBanner: Slot = null;
