// Installing one code mod of the signed set from My Mods or from Browse Hub's code tab: one at a
// time across both views, as a page-wide install job, so either view shows it running (and its
// failure) also after the player left and came back.
import { useEffect, useRef } from "react";
import { invoke } from "../bridge";
import { onInstallJobFinished, startInstallJob, useInstallJob } from "./installJobs";

export const CODE_MOD_JOB = "code-mod";

/** Starts the install of `id`; nothing while another code-mod install runs. */
export function installCodeMod(id: string): void {
  void startInstallJob(CODE_MOD_JOB, () => invoke("code_mods_install", { id }), { subject: id });
}

export interface CodeModInstall {
  /** The id being installed, or null. */
  installing: string | null;
  /** The last install's failure, or null. */
  failed: { id: string; error: string } | null;
}

export function useCodeModInstall(): CodeModInstall {
  const job = useInstallJob(CODE_MOD_JOB);
  return {
    installing: job.running ? job.subject : null,
    failed:
      job.outcome && !job.outcome.ok ? { id: job.subject ?? "", error: job.outcome.error } : null,
  };
}

/** Calls `handler` after each successful code-mod install, while the caller is shown. */
export function useAfterCodeModInstall(handler: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(
    () =>
      onInstallJobFinished((key, outcome) => {
        if (key === CODE_MOD_JOB && outcome.ok) latest.current();
      }),
    [],
  );
}
