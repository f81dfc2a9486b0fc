// The hub sign-in banner, second of the banners.
import type { Slot } from "../frame/slot";

export const SignInBanner: Slot = null;
