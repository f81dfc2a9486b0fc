// The page's shared vocabulary.
export { Avatar, type AvatarSize } from "./Avatar";
export { Badge, type BadgeTone } from "./Badge";
export { Button, type ButtonProps, type ButtonTone } from "./Button";
export { ErrorNote } from "./ErrorNote";
export { ExternalLink } from "./ExternalLink";
export { Spinner } from "./Spinner";
export { UserLink } from "./UserLink";
export * from "./icons";
