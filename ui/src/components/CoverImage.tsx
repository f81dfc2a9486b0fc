import { useState, type ReactNode } from "react";

/**
 * A cover picture that gives way to its placeholder when it cannot be loaded, so a broken or
 * missing hub image never shows the browser's broken-image glyph. A new address tries again.
 */
export function CoverImage({
  src,
  className,
  placeholder,
}: {
  src: string;
  className: string;
  placeholder: ReactNode;
}) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!src || failed === src) return <>{placeholder}</>;
  return <img className={className} src={src} alt="" loading="lazy" onError={() => setFailed(src)} />;
}
