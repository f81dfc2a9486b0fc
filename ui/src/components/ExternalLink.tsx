import type { AnchorHTMLAttributes } from "react";
import { openUrl } from "../bridge";

/**
 * A link that opens its address in the user's browser through the shell's opener, never in the
 * window itself.
 */
export function ExternalLink({
  href,
  onClick,
  ...rest
}: AnchorHTMLAttributes<HTMLAnchorElement> & { href: string }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      onClick={(event) => {
        onClick?.(event);
        event.preventDefault();
        openUrl(href).catch((error) => console.error("Could not open", href, error));
      }}
      {...rest}
    />
  );
}
