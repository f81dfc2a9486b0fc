// The crash report section of the Settings view: the game's crash reports, with sending,
// dumps and dismissal. It takes no props and reads what it needs itself. Settings shows it
// between "Troubleshooting" and "Installation Management", each side set off by a rule.
//
// The place is left empty until the crash report list is built; fill it by exporting the
// section's component here.
import type { Slot } from "../../frame/slot";

export const CrashReportSection: Slot = null;
