import type { ComponentType } from "react";

/**
 * A place in the frame that a view, banner or overlay fills. Null while that piece is not part of
 * the page yet: the frame then leaves the place empty and, for a view, shows no sidebar entry.
 * Every piece reads what it needs through `useFrame` and the page's contexts, so none takes props.
 */
export type Slot = ComponentType | null;
