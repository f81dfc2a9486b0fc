// The page's shared vocabulary.
export { Avatar, type AvatarSize } from "./Avatar";
export { Badge, type BadgeTone } from "./Badge";
export { Button, type ButtonProps, type ButtonTone } from "./Button";
export { CoverImage } from "./CoverImage";
export { ErrorNote } from "./ErrorNote";
export { ExternalLink } from "./ExternalLink";
export { ProgressBar, barPercent } from "./ProgressBar";
export { Spinner } from "./Spinner";
export { Switch } from "./Switch";
export { UserLink } from "./UserLink";
export * from "./icons";
