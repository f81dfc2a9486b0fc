// The slugs of the enabled hub mods whose files the game is missing, asked again on every change
// of the library's state; a failed question counts as none missing.
import { useEffect, useState } from "react";
import { invoke, type HubState } from "../../bridge";

export function useMissingFiles(state: HubState | null): ReadonlySet<string> {
  const [missing, setMissing] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    let live = true;
    invoke("hub_missing_files").then(
      (slugs) => live && setMissing(new Set(Array.isArray(slugs) ? slugs : [])),
      () => live && setMissing(new Set()),
    );
    return () => {
      live = false;
    };
  }, [state]);
  return missing;
}
