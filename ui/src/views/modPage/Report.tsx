// The report control: a small link that opens a form for one reason and an optional detail.
import { useState } from "react";
import { errorText } from "../../bridge";
import { useHub } from "../../hub/HubProvider";
import { Button, ErrorNote, WarningIcon } from "../../components";

export const REPORT_REASONS: readonly (readonly [string, string])[] = [
  ["malware", "Malicious or unsafe"],
  ["stolen", "Stolen work"],
  ["broken", "Broken or crashes the game"],
  ["nsfw", "Unmarked adult content"],
  ["spam", "Spam"],
  ["other", "Something else"],
];

const MAX_DETAIL = 2000;

export function ReportControl({
  subjectType = "mod",
  subjectId,
  label = "Report",
}: {
  subjectType?: string;
  subjectId: string;
  label?: string;
}) {
  const hub = useHub();
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState("broken");
  const [detail, setDetail] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);

  if (sent) return <p className="report-thanks">Reported — thank you. A moderator will look.</p>;

  if (!open) {
    return (
      <button
        type="button"
        className="link-button report-link"
        title={hub.user ? undefined : "Sign in to report"}
        onClick={() => (hub.user ? setOpen(true) : hub.signIn())}
      >
        <WarningIcon size={14} /> {label}
      </button>
    );
  }

  const send = async () => {
    if (sending) return;
    setSending(true);
    try {
      await hub.client.reportContent(subjectType, subjectId, reason, detail.trim() || undefined);
      setSent(true);
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="report-form">
      <p>What is wrong with this?</p>
      <select aria-label="Reason" value={reason} onChange={(event) => setReason(event.target.value)}>
        {REPORT_REASONS.map(([key, text]) => (
          <option key={key} value={key}>
            {text}
          </option>
        ))}
      </select>
      <textarea
        rows={3}
        maxLength={MAX_DETAIL}
        value={detail}
        aria-label="Detail"
        placeholder="Anything that helps a moderator check quickly — what you saw, and when."
        onChange={(event) => setDetail(event.target.value)}
      />
      {error && <ErrorNote>{error}</ErrorNote>}
      <div className="row-gap">
        <Button size="sm" tone="danger" disabled={sending} onClick={send}>
          Send report
        </Button>
        <Button size="sm" tone="neutral" onClick={() => setOpen(false)}>
          Cancel
        </Button>
      </div>
    </div>
  );
}
