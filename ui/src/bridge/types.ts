// The records the back end answers and the payloads of its events, as the page reads them. Keys
// are the back end's own (snake_case); optional values arrive as null.

/** A deep link waiting to be acted on (`take_pending_link`, event "talvorn-link"). */
export type LinkAction =
  | { kind: "mod"; slug: string }
  | { kind: "map"; code: string }
  | { kind: "join"; lobby: string }
  | { kind: "update" };

export type LaunchMethod = "steam" | "gamepass" | "exe";

export interface LauncherSettings {
  launch_method: LaunchMethod;
  custom_exe_path: string | null;
  install_path: string | null;
  show_ue4ss_console: boolean;
}

/** Where the game folder came from: set by the player, the environment, detection, or none. */
export type InstallSource = "manual" | "env" | "auto" | "none";

export interface BuildInfo {
  launcher_version: string;
  game_found: boolean;
  install_path: string | null;
  install_source: string;
  ue4ss_installed: boolean;
  mods_path: string | null;
  mods_count: number;
}

export interface InstallStatus {
  game_found: boolean;
  install_path: string | null;
  binaries_path: string | null;
  platform: string;
  ue4ss_installed: boolean;
  modpack_enabled: boolean;
  manifest_version: string | null;
  ue4ss_version: string | null;
  source: InstallSource;
  manual_path: string | null;
}

export interface PathCheck {
  valid: boolean;
  resolved: string | null;
  ue4ss_installed: boolean;
  message: string;
}

export interface UpdateStatus {
  installed_version: string | null;
  latest_version: string;
  latest_ue4ss_version: string;
  update_available: boolean;
  file_count: number;
}

export interface VerifyReport {
  checked: number;
  passed: number;
  failed: string[];
  missing: string[];
}

export interface Ue4ssMod {
  name: string;
  enabled: boolean;
  description: string | null;
  version: string | null;
  /** True for a mod the installed runtime's manifest lists (the launcher placed it). */
  runtime?: boolean;
}

export interface UnsupportedMod {
  /** "pak" for a container group, "ue4ss" for a UE4SS mod folder. */
  kind: string;
  name: string;
  files: string[];
  bytes: number;
}

export interface SetAsideResult {
  moved: unknown[];
  failed: string[];
}

export type CheckState = "pending" | "running" | "ok" | "warn" | "fail";

/** Payload of "preflight-progress": one state change of one check. */
export interface PreflightRow {
  group: string;
  key: string;
  label: string;
  state: CheckState;
  detail: string | null;
}

export interface PreflightItem {
  kind: "core" | "code" | "content";
  id: string;
  name: string;
  installed: string | null;
  latest: string;
  release_id: string | null;
  repair: boolean;
}

export interface PreflightReport {
  checked_at: number;
  items: PreflightItem[];
  unreachable: string[];
  unsupported: UnsupportedMod[];
}

export interface DamagedItem {
  kind: "core" | "content" | "code";
  id: string;
  name: string;
  detail: string;
  release_id: string | null;
}

export interface ToolInfo {
  id: string;
  name: string;
  description: string;
  installed_version: string | null;
  latest_version: string | null;
  update_available: boolean;
  /** Bytes; 0 when unknown. */
  size: number;
  error: string | null;
}

export interface ProfileEntry {
  slug: string;
  enabled: boolean;
}

export interface Profile {
  name: string;
  entries: ProfileEntry[];
}

export interface InstalledHubMod {
  slug: string;
  name: string;
  release_id: string;
  version: string;
  sha256: string;
  containers: string[];
  summary: string | null;
  author: string | null;
  category: string | null;
  /** Unix seconds. */
  installed_at: number | null;
  signature_verified: boolean;
  container_hashes: Record<string, string>;
  signer_fingerprint: string | null;
  published_by: string | null;
  signature_notice: string | null;
  map_code: string | null;
  map_files_kept: boolean | null;
}

export interface HubState {
  installed: InstalledHubMod[];
  profiles: Profile[];
  active: string;
}

export interface HubUser {
  id: string;
  username: string;
  display_name: string | null;
  avatar_url: string | null;
  role: string;
}

export interface SessionStatus {
  state: "ok" | "missing_scope" | "expired" | "offline" | "signed_out";
  user: HubUser | null;
  expires_at: string | null;
  missing_scopes: string[];
}

export interface UpdateItem {
  slug: string;
  name: string;
  installed_version: string;
  latest_version: string;
  latest_release_id: string;
  channel: string;
  changelog: string | null;
  repair: string | null;
}

export interface VerifyResult {
  slug: string;
  name: string;
  release_id: string;
  ok: boolean;
  tampered: string[];
  missing: string[];
  signature_verified: boolean;
}

export interface ConflictPair {
  a: string;
  b: string;
  shared_chunks: number;
}

export interface ConflictReport {
  pairs: ConflictPair[];
}

export interface OfficialMapsResult {
  installed: string[];
  current: string[];
  failed: string[];
  state: HubState;
}

export interface LaunchResult {
  launched: boolean;
}

export type CodeModIntegrity = "not_installed" | "modified" | "unverified" | "verified";

export interface CodeModRow {
  id: string;
  file: string;
  sha256: string;
  size: number;
  url: string;
  version: string;
  summary: string | null;
  category: string | null;
  default: boolean;
  installed_version: string | null;
  update_available: boolean;
  integrity: CodeModIntegrity;
}

export interface CodeModsStatus {
  set_version: string;
  signature_verified: boolean;
  mods: CodeModRow[];
}

/** The answer of `hub_api`: the hub's status and its JSON reply (null when it had none). */
export interface HubApiReply {
  status: number;
  body: unknown;
  /** Whole seconds the hub's Retry-After asks to wait, when it sent one. */
  retry_after?: number | null;
}

export interface HubAuthStart {
  user_code: string;
  verification_url: string;
  interval: number;
  expires_in: number;
}

export interface HubAuthPoll {
  status: string;
  user?: HubUser;
}

export interface Crash {
  id: string;
  /** Unix seconds. */
  crashed_at: number;
  crash_type: string;
  error_message: string | null;
  build_version: string | null;
  seconds_since_start: number | null;
  mode: "multiplayer" | "campaign" | null;
  map: string | null;
  map_name: string | null;
  role: string | null;
  fault: string | null;
  signature: string | null;
  dump_bytes: number;
  folder: string;
  log_saved: boolean;
  status: string;
  report_id: string | null;
  dump_requested: boolean;
  dump_sent: boolean;
}

export interface CrashSendAnswer {
  report_id: string | null;
  dump_requested: boolean;
  dump_bytes: number;
}

export interface ChangelogSection {
  heading: string;
  items: string[];
}

export interface ChangelogRelease {
  product: string;
  version: string;
  title: string;
  date: string;
  summary: string;
  sections: ChangelogSection[];
  tag: string;
  productName: string;
  path: string;
}

export interface ChangelogDocument {
  releases: ChangelogRelease[];
}

/** Payload of "install-progress". */
export interface InstallProgress {
  stage: string;
  message: string;
  percent: number;
}

/** Payload of "tool-progress". */
export interface ToolProgress {
  id: string;
  stage: string;
  message: string;
  percent: number;
}

/** Payload of "transfer": the byte counts of one task. */
export interface TransferEvent {
  task: string;
  received: number;
  total: number | null;
  written: number;
}

/** The deployment values the shell hands the page (see ../config.ts); each may be missing. */
export interface PageConfig {
  site_url?: unknown;
  chat_invite?: unknown;
  example_game_folder?: unknown;
}
