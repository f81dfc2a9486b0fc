import type { ButtonHTMLAttributes } from "react";

export type ButtonTone = "gold" | "neutral" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  tone?: ButtonTone;
  size?: "sm" | "md";
}

/**
 * A bordered button: "gold" (default), "neutral" or "danger"; "md" (default) or "sm". `title` is
 * its tooltip. Disabled buttons are dimmed and take no pointer.
 */
export function Button({ tone = "gold", size = "md", className, type, ...rest }: ButtonProps) {
  const classes = `tv-button tv-button-${tone} tv-button-${size}` + (className ? ` ${className}` : "");
  return <button type={type ?? "button"} className={classes} {...rest} />;
}
