// The top row of the mod page and the user page: "← Back" and the same page on the maker's site.
import { siteHost, siteRoot } from "../../config";
import { useHub } from "../../hub/HubProvider";
import { Button } from "../../components";

/** `path` is below the site root and already percent-encoded ("/mods/war%20hog"). */
export function PageTop({ path, onBack }: { path: string; onBack(): void }) {
  const hub = useHub();
  const address = siteRoot() + path;
  return (
    <div className="mod-top">
      <Button tone="neutral" size="sm" onClick={onBack}>
        ← Back
      </Button>
      <a
        href={address}
        className="mod-site-link"
        onClick={(event) => {
          event.preventDefault();
          hub.openUrl(address).catch(() => {});
        }}
      >
        {`Open on ${siteHost()} ↗`}
      </a>
    </div>
  );
}
