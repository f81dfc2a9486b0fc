// The crash report section of the Settings view: the game's crash reports, with sending,
// dumps and dismissal. It takes no props and reads what it needs itself. Settings shows it
// between "Troubleshooting" and "Installation Management", each side set off by a rule.
import { useEffect, useRef, useState } from "react";
import { errorText, invoke, type Crash } from "../../bridge";
import { Button, Spinner, WarningIcon } from "../../components";
import { crashActions, revealCrashFolder, useCrashListLoad } from "../../crash/crashList";
import { crashDate, crashFailure, crashTypeLabel, crashWhen, dumpSize } from "../../crash/describe";
import type { Slot } from "../../frame/slot";
import { useHub } from "../../hub/HubProvider";
import "../../crash/crash.css";

/**
 * Whether the back end found no crash folder of the game to look in (no Wine prefix of it),
 * asked each time the list turns empty. False until it answers, and when it cannot answer.
 */
function useNoCrashFolder(listEmpty: boolean): boolean {
  const [none, setNone] = useState(false);
  useEffect(() => {
    if (!listEmpty) return;
    let current = true;
    invoke("crash_folders_found").then(
      (found) => current && setNone(found === false),
      () => current && setNone(false),
    );
    return () => {
      current = false;
    };
  }, [listEmpty]);
  return listEmpty && none;
}

function Section() {
  const { crashes, error } = useCrashListLoad();
  const noCrashFolder = useNoCrashFolder(crashes !== null && error === null && crashes.length === 0);
  return (
    <section>
      <h2 className="section-title">
        <WarningIcon size={18} />
        Crash Reports
      </h2>
      <p className="section-line">
        When the game crashes, the launcher offers to send a report so the TALVORN team can find
        the cause. Nothing is sent unless you choose to. Your PC's and Epic account's IDs and your
        Windows user name are removed first.
      </p>
      {crashes === null ? (
        <Spinner />
      ) : error !== null ? (
        <p className="text-red">{`Could not read the crash reports: ${error}`}</p>
      ) : crashes.length === 0 ? (
        <p className="text-muted">
          {noCrashFolder
            ? "No crash folder of the game was found, so crash reports are off."
            : "No crashes found."}
        </p>
      ) : (
        <div className="card crash-list">
          {crashes.map((crash) => (
            <CrashRow key={crash.id} crash={crash} />
          ))}
        </div>
      )}
    </section>
  );
}

function CrashRow({ crash }: { crash: Crash }) {
  const hub = useHub();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  // One action at a time per row. A sign-in refusal shows as text here; the row keeps its button.
  const run = async (action: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (reason) {
      setError(crashFailure(errorText(reason)).text);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  let action;
  if (crash.dump_requested) {
    action = (
      <Button size="sm" disabled={busy} onClick={() => run(() => crashActions.sendDump(crash.id))}>
        {busy ? "Uploading…" : `Send full dump (${dumpSize(crash.dump_bytes)})`}
      </Button>
    );
  } else if (crash.status === "sent") {
    action = <span className="text-green">{crash.dump_sent ? "Sent with dump" : "Sent"}</span>;
  } else if (hub.user) {
    action = (
      <Button size="sm" disabled={busy} onClick={() => run(() => crashActions.send(crash.id))}>
        {busy ? "Sending…" : "Send report"}
      </Button>
    );
  } else {
    action = (
      <Button size="sm" onClick={hub.signIn}>
        Sign in to send
      </Button>
    );
  }

  return (
    <div className="crash-row" data-testid="crash-row" data-id={crash.id}>
      <div className="crash-row-main">
        <div className="crash-row-text">
          <div>
            <span className="crash-row-title">{crashTypeLabel(crash.crash_type)}</span>
            <span className="text-muted">{` · ${crashDate(crash.crashed_at)}`}</span>
          </div>
          <div className="crash-row-when" title={crash.fault ?? undefined}>
            {crashWhen(crash)}
          </div>
        </div>
        <div className="crash-row-actions">
          <Button tone="neutral" size="sm" onClick={() => revealCrashFolder(crash.folder)}>
            Files
          </Button>
          {action}
        </div>
      </div>
      {error !== null && <p className="crash-row-error">{error}</p>}
    </div>
  );
}

export const CrashReportSection: Slot = Section;
