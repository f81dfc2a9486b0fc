// The back end's commands that the page calls, with the arguments it passes and what each
// answers. `invoke` takes its types from here, so a misspelt name or argument does not compile.
// Optional arguments may be left out or given as null.
import type {
  BuildInfo,
  ChangelogDocument,
  CodeModsStatus,
  ConflictReport,
  Crash,
  CrashSendAnswer,
  DamagedItem,
  HubApiReply,
  HubAuthPoll,
  HubAuthStart,
  HubState,
  InstallProgress,
  InstallStatus,
  LaunchResult,
  LauncherSettings,
  LinkAction,
  OfficialMapsResult,
  PathCheck,
  PreflightReport,
  PreflightRow,
  SessionStatus,
  SetAsideResult,
  ToolInfo,
  ToolProgress,
  TransferEvent,
  Ue4ssMod,
  UpdateItem,
  UpdateStatus,
  VerifyReport,
  VerifyResult,
} from "./types";

type None = Record<string, never>;
/** The task id under which an install reports its "transfer" events. */
type Task = { task?: string | null };

export interface Commands {
  take_pending_link: { args: None; result: LinkAction | null };
  launch_game: { args: None; result: null };
  game_is_running: { args: None; result: boolean };
  get_build_info: { args: None; result: BuildInfo };
  get_install_status: { args: None; result: InstallStatus };
  check_install_path: { args: { path: string }; result: PathCheck };
  set_install_path: { args: { path: string | null }; result: InstallStatus };
  get_settings: { args: None; result: LauncherSettings };
  save_settings: { args: { settings: LauncherSettings }; result: null };
  set_ue4ss_console: { args: { show: boolean }; result: null };
  install_modpack: { args: Task; result: null };
  check_modpack_update: { args: None; result: UpdateStatus };
  verify_install: { args: None; result: VerifyReport };
  set_modpack_enabled: { args: { enabled: boolean }; result: boolean };
  uninstall_modpack: { args: None; result: null };
  get_mods: { args: None; result: Ue4ssMod[] };
  toggle_mod: { args: { name: string; enabled: boolean }; result: null };
  unsupported_restore: { args: None; result: unknown };
  unsupported_set_aside: { args: None; result: SetAsideResult };
  preflight_check: { args: None; result: PreflightReport };
  preflight_verify: { args: None; result: DamagedItem[] };
  get_tools: { args: None; result: ToolInfo[] };
  install_tool: { args: { id: string } & Task; result: null };
  launch_tool: { args: { id: string }; result: null };
  uninstall_tool: { args: { id: string }; result: null };
  hub_state: { args: None; result: HubState };
  hub_verify_installed: { args: None; result: VerifyResult[] };
  hub_check_conflicts: { args: None; result: ConflictReport };
  hub_check_updates: { args: None; result: UpdateItem[] };
  hub_install: { args: { slug: string; releaseId?: string | null } & Task; result: HubState };
  hub_uninstall: { args: { slug: string }; result: HubState };
  hub_set_order: { args: { slug: string; index: number }; result: HubState };
  hub_set_enabled: { args: { slug: string; enabled: boolean }; result: HubState };
  hub_profile_create: { args: { name: string; copyActive: boolean }; result: HubState };
  hub_profile_switch: { args: { name: string }; result: HubState };
  hub_profile_delete: { args: { name: string }; result: HubState };
  hub_missing_files: { args: None; result: string[] };
  hub_install_multiplayer: { args: None; result: OfficialMapsResult };
  hub_install_halo2_maps: { args: None; result: OfficialMapsResult };
  hub_join_lobby: { args: { lobby: string }; result: LaunchResult };
  code_mods_status: { args: None; result: CodeModsStatus };
  code_mods_install: { args: { id: string } & Task; result: null };
  hub_api: {
    args: { method: string; path: string; body: unknown };
    result: HubApiReply;
  };
  hub_auth_start: { args: None; result: HubAuthStart };
  hub_auth_poll: { args: None; result: HubAuthPoll };
  hub_session_check: { args: None; result: SessionStatus };
  hub_sign_out: { args: None; result: null };
  crash_list: { args: None; result: Crash[] };
  crash_folders_found: { args: None; result: boolean };
  crash_send: { args: { id: string }; result: CrashSendAnswer };
  crash_send_dump: { args: { id: string }; result: null };
  crash_decline_dump: { args: { id: string }; result: null };
  crash_dismiss: { args: { id: string }; result: null };
  fetch_changelog: {
    args: { product: string | null; since: string | null };
    result: ChangelogDocument;
  };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];

/** The events the page listens to, with their payloads. */
export interface Events {
  "install-progress": InstallProgress;
  "tool-progress": ToolProgress;
  "preflight-progress": PreflightRow;
  transfer: TransferEvent;
  "crash-detected": unknown;
  "talvorn-link": unknown;
}

export type EventName = keyof Events;
