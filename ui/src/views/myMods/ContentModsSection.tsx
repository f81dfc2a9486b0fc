// The content mods section of My Mods: hub content mods of the active profile, with the profile
// control, order, switches, updates, removal and their marks. It reads the hub library through
// `useFrame().hubLibrary` and takes no props. My Mods shows it between the head line and the
// script mods while the game and the runtime are present.
//
// The place is left empty until the hub library is built; fill it by exporting the section's
// component here.
import type { Slot } from "../../frame/slot";

export const ContentModsSection: Slot = null;
