// Back-end records for unit tests, each with plain defaults and the fields a test cares about
// given as overrides.
import type {
  BuildInfo,
  ChangelogRelease,
  CodeModRow,
  Crash,
  CodeModsStatus,
  HubState,
  InstalledHubMod,
  InstallStatus,
  LauncherSettings,
  PathCheck,
  Profile,
  ToolInfo,
  Ue4ssMod,
  UpdateItem,
} from "../bridge";

/** A found game with UE4SS installed and switched on, detected automatically. */
export function installStatus(overrides: Partial<InstallStatus> = {}): InstallStatus {
  return {
    game_found: true,
    install_path: "/games/Halo Campaign Evolved",
    binaries_path: "/games/Halo Campaign Evolved/Duvivorar/Binaries/Win64",
    platform: "manual",
    ue4ss_installed: true,
    modpack_enabled: true,
    manifest_version: "1.4.0",
    ue4ss_version: "3.0.1",
    source: "auto",
    manual_path: null,
    ...overrides,
  };
}

/** The status of a game that is not found. */
export function notFound(overrides: Partial<InstallStatus> = {}): InstallStatus {
  return installStatus({
    game_found: false,
    install_path: null,
    binaries_path: null,
    platform: "unknown",
    ue4ss_installed: false,
    modpack_enabled: false,
    manifest_version: null,
    ue4ss_version: null,
    source: "none",
    ...overrides,
  });
}

export function pathCheck(overrides: Partial<PathCheck> = {}): PathCheck {
  return {
    valid: true,
    resolved: "/games/Halo Campaign Evolved",
    ue4ss_installed: false,
    message: "Halo Campaign Evolved found here.",
    ...overrides,
  };
}

export function buildInfo(overrides: Partial<BuildInfo> = {}): BuildInfo {
  return {
    launcher_version: "0.17.0",
    game_found: true,
    install_path: "/games/Halo Campaign Evolved",
    install_source: "auto",
    ue4ss_installed: true,
    mods_path: "/games/Halo Campaign Evolved/Duvivorar/Binaries/Win64/ue4ss/Mods",
    mods_count: 2,
    ...overrides,
  };
}

export function launcherSettings(overrides: Partial<LauncherSettings> = {}): LauncherSettings {
  return {
    launch_method: "steam",
    custom_exe_path: null,
    install_path: null,
    show_ue4ss_console: false,
    ...overrides,
  };
}

export function ue4ssMod(name: string, overrides: Partial<Ue4ssMod> = {}): Ue4ssMod {
  return { name, enabled: true, description: `${name} mod`, version: "1.0.0", ...overrides };
}

export function codeMod(id: string, overrides: Partial<CodeModRow> = {}): CodeModRow {
  return {
    id,
    file: `${id}.zip`,
    sha256: "ab".repeat(32),
    size: 1024,
    url: `https://releases.invalid/${id}.zip`,
    version: "1.0.0",
    summary: `${id} summary`,
    category: null,
    default: false,
    installed_version: null,
    update_available: false,
    integrity: "not_installed",
    ...overrides,
  };
}

export function codeModsStatus(mods: CodeModRow[]): CodeModsStatus {
  return { set_version: "2026.1", signature_verified: true, mods };
}

export function toolInfo(overrides: Partial<ToolInfo> = {}): ToolInfo {
  return {
    id: "tag-editor",
    name: "TALVORN Tag Editor",
    description: "Browse and edit the Rizu tags and textures inside your installed game.",
    installed_version: null,
    latest_version: "1.2.0",
    update_available: false,
    size: 3145728,
    error: null,
    ...overrides,
  };
}

/** A promise with its resolve and reject at hand, for answers a test releases itself. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** An installed hub mod with plain defaults. */
export function installedMod(slug: string, overrides: Partial<InstalledHubMod> = {}): InstalledHubMod {
  return {
    slug,
    name: `${slug} mod`,
    release_id: `rel-${slug}`,
    version: "1.0.0",
    sha256: "cd".repeat(32),
    containers: [`${slug}_P`],
    summary: null,
    author: "ana",
    category: null,
    installed_at: null,
    signature_verified: false,
    container_hashes: {},
    signer_fingerprint: null,
    published_by: null,
    signature_notice: null,
    map_code: null,
    map_files_kept: null,
    ...overrides,
  };
}

/** A hub state whose active profile "Default" lists the entries in order (slug or [slug, enabled]). */
export function hubState(
  installed: InstalledHubMod[],
  entries: (string | [string, boolean])[] = installed.map((m) => m.slug),
  more: Profile[] = [],
): HubState {
  return {
    installed,
    profiles: [
      {
        name: "Default",
        entries: entries.map((e) =>
          typeof e === "string" ? { slug: e, enabled: true } : { slug: e[0], enabled: e[1] },
        ),
      },
      ...more,
    ],
    active: "Default",
  };
}

export function updateItem(slug: string, overrides: Partial<UpdateItem> = {}): UpdateItem {
  return {
    slug,
    name: `${slug} mod`,
    installed_version: "1.0.0",
    latest_version: "1.1.0",
    latest_release_id: `rel-${slug}-2`,
    channel: "stable",
    changelog: "Fixes",
    repair: null,
    ...overrides,
  };
}

/** A new crash 45 seconds into a multiplayer game on B30, with a 300 MiB dump. */
export function crash(id: string, overrides: Partial<Crash> = {}): Crash {
  return {
    id,
    crashed_at: 1767225600,
    crash_type: "Crash",
    error_message: null,
    build_version: "1.0.4",
    seconds_since_start: 45,
    mode: "multiplayer",
    map: "b30",
    map_name: null,
    role: null,
    fault: "Duvivorar-Win64-Shipping.exe+0x1a2b (0xc0000005)",
    signature: "0123456789abcdef",
    dump_bytes: 300 * 1024 * 1024,
    folder: `/crashes/${id}`,
    log_saved: false,
    status: "new",
    report_id: null,
    dump_requested: false,
    dump_sent: false,
    ...overrides,
  };
}

/** A changelog release of a product, titled after its version. */
export function changelogRelease(
  product: string,
  version: string,
  overrides: Partial<ChangelogRelease> = {},
): ChangelogRelease {
  return {
    product,
    version,
    title: `Release ${version}`,
    date: "2026-01-01",
    summary: `What ${version} brings`,
    sections: [{ heading: "Fixed", items: [`A fix in ${version}`] }],
    tag: `${product}-v${version}`,
    productName: product === "launcher" ? "TALVORN Launcher" : product,
    path: `/changelog/${product}/${version}`,
    ...overrides,
  };
}
