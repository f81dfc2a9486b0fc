// Hub changes started from a Browse Hub list: the library runs them, and the list remembers which
// item the last refused one was for, so its text shows beside the button the player pressed
// rather than only on My Mods.
import { useCallback, useState } from "react";
import type { CommandArgs } from "../../bridge";
import type { HubChange, HubLibrary } from "../../stores/hubLibrary";

export interface RunHere {
  run<K extends HubChange>(slug: string, command: K, args: CommandArgs<K>): Promise<boolean>;
  /** The library's error when the last change started here for this slug failed; else null. */
  errorFor(slug: string): string | null;
}

export function useRunHere(library: HubLibrary): RunHere {
  const [failed, setFailed] = useState<string | null>(null);
  const { run: runChange } = library;
  const run = useCallback(
    async <K extends HubChange>(slug: string, command: K, args: CommandArgs<K>) => {
      setFailed(null);
      const ok = await runChange(slug, command, args);
      if (!ok) setFailed(slug);
      return ok;
    },
    [runChange],
  );
  const errorFor = (slug: string) =>
    failed === slug && library.busy === null ? library.error : null;
  return { run, errorFor };
}
