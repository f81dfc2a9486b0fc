/*
 * Starts the game by the method chosen in the settings: through Steam, as an executable, or as the
 * Xbox app version, which ends in an error naming the app. `launch_game` first runs the
 * preparations, whose failures never stop the launch, and then hands over to one of the three
 * methods. The rest derives the Xbox application id from the app's manifest text.
 */
#include "talvorn/game/launch.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/game/ue4ss_settings.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

constexpr const char* no_executable_text =
    "No game executable found. Please set the EXE path in Settings.";
// Why the Xbox app version cannot be started here: the shell's applications folder is a Windows
// service.
constexpr const char* no_xbox_app_text = "the Xbox app is not available on Linux";

struct Candidate {
    bool in_binaries;  // else in the game root
    const char* file_name;
};
// Tried in this order, and the first file that exists is started, so position decides when several
// are present.
constexpr Candidate executable_candidates[] = {
    {true, "HaloCampaignEvolved.exe"},
    {true, "Duvivorar-Win64-Shipping.exe"},
    {true, "Duvivorar-WinGDK-Shipping.exe"},
    {true, "Duvivorar.exe"},
    {false, "Duvivorar.exe"},
    {false, "HaloCE.exe"},
};

// UTF-8 text as UTF-16 code units, each written low byte first. Ill-formed input is read as its
// lossy form.
std::vector<std::uint8_t> utf16le_bytes(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    for (const char16_t u : text::utf16_from_utf8(utf8))
        bytes::put_u16(out, u);
    return out;
}

using text::is_ascii_alnum;
using text::is_ascii_alpha;

// Neither `_` nor `!` passes, so the name cannot contain the separators that `xbox_application_id`
// puts between the parts.
bool is_package_name(std::string_view name) {
    if (name.size() < 3 || name.size() > 50) return false;
    for (char c : name) {
        if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
    }
    return true;
}

bool is_application_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    // True at the start and right after a dot, where only a letter may follow. `App.B2` passes,
    // `App..B` and `App.2B` fail, and `App.` fails at the end because the flag is still set.
    bool segment_start = true;
    for (char c : id) {
        if (segment_start) {
            if (!is_ascii_alpha(c)) return false;
            segment_start = false;
        } else if (c == '.') {
            segment_start = true;
        } else if (!is_ascii_alnum(c)) {
            return false;
        }
    }
    return !segment_start;
}

tl::expected<void, std::string> launch_steam(ProcessLauncher& launcher) {
    platform::Command command{"xdg-open", {steam_launch_url}, std::nullopt, {}};
    if (auto started = launcher.start(command); !started) {
        return tl::make_unexpected(fmt::format("Failed to launch via Steam: {}", started.error()));
    }
    return {};
}

tl::expected<void, std::string> launch_xbox_app(const GameSearch& search) {
    // Kept when no install is detected or its manifest cannot be read. The id serves only to name
    // the app in the error.
    std::string id = fallback_xbox_app_id;
    if (auto install = detect_install(search)) {
        if (auto text = files::read_text(install->root / "appxmanifest.xml")) {
            id = xbox_application_id(*text);
        }
    }
    return tl::make_unexpected(
        fmt::format("Failed to launch the Xbox app version ({}): {}", id, no_xbox_app_text));
}

tl::expected<void, std::string> start_executable(ProcessLauncher& launcher, const fs::path& exe) {
    platform::Command command{exe, {}, std::nullopt, {}};
    // A bare file name lies in the launcher's own working folder.
    fs::path folder = exe.parent_path();
    if (!folder.empty()) command.working_dir = folder;
    if (auto started = launcher.start(command); !started) {
        return tl::make_unexpected(
            fmt::format("Failed to launch {}: {}", path_text(exe), started.error()));
    }
    return {};
}

tl::expected<void, std::string> launch_executable(ProcessLauncher& launcher,
                                                  const LauncherSettings& settings,
                                                  const GameSearch& search) {
    if (settings.custom_exe_path) {
        const fs::path exe(*settings.custom_exe_path);
        // A missing custom executable ends the launch; the candidates are not tried in its place.
        if (!entry_exists(exe)) {
            return tl::make_unexpected(
                fmt::format("Executable not found: {}", *settings.custom_exe_path));
        }
        return start_executable(launcher, exe);
    }
    auto install = detect_install(search);
    if (!install) return tl::make_unexpected(std::string(no_executable_text));
    const fs::path binaries = binaries_dir(install->root);
    for (const Candidate& candidate : executable_candidates) {
        fs::path exe = (candidate.in_binaries ? binaries : install->root) / candidate.file_name;
        if (entry_exists(exe)) return start_executable(launcher, exe);
    }
    return tl::make_unexpected(std::string(no_executable_text));
}

}  // namespace

// A plain text search that looks at the first matching element only. Callers pass the element with
// `<` and a trailing space, so `<Application ` does not match `<Applications>`, and the space
// before the attribute keeps `Name` from matching inside `DisplayName`.
std::optional<std::string> xml_attribute(std::string_view text, std::string_view element,
                                         std::string_view attribute) {
    std::size_t start = text.find(element);
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t close = text.find('>', start);
    if (close == std::string_view::npos) return std::nullopt;
    // The tag includes the element's own trailing space, which the first attribute needs to match
    // the pattern.
    std::string_view tag = text.substr(start, close - start);
    std::string pattern = fmt::format(" {}=\"", attribute);
    std::size_t at = tag.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t value_start = at + pattern.size();
    std::size_t value_end = tag.find('"', value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    return text::decode_xml_entities(tag.substr(value_start, value_end - value_start));
}

std::string publisher_id(std::string_view publisher) {
    std::string digest = sha256_hex(utf16le_bytes(publisher));
    // The first 8 digest bytes, most significant first, are the first 16 hex digits.
    std::uint64_t first = std::stoull(digest.substr(0, 16), nullptr, 16);
    // Thirteen groups of five bits need 65, so a zero is appended below the 64 digest bits. A
    // 64-bit type would lose the top bit in the shift.
    const unsigned __int128 bits = static_cast<unsigned __int128>(first) << 1;  // 65 bits
    std::string out;
    for (int group = 0; group < 13; ++group) {
        // Group 0 takes bits 64 to 60 and group 12 bits 4 to 0. A digest starting with sixteen `f`
        // digits gives index 31 twelve times and then 30, because the last bit is the appended
        // zero.
        unsigned shift = static_cast<unsigned>(60 - 5 * group);
        out.push_back(publisher_id_alphabet[static_cast<std::size_t>((bits >> shift) & 31)]);
    }
    return out;
}

std::string xbox_application_id(std::string_view appxmanifest) {
    auto name = xml_attribute(appxmanifest, "<Identity ", "Name");
    auto publisher = xml_attribute(appxmanifest, "<Identity ", "Publisher");
    auto id = xml_attribute(appxmanifest, "<Application ", "Id");
    // One missing or malformed part discards the whole id. The publisher needs no format test,
    // since only its hash is used.
    if (!name || !publisher || !id || !is_package_name(*name) || !is_application_id(*id)) {
        return fallback_xbox_app_id;
    }
    return fmt::format("{}_{}!{}", *name, publisher_id(*publisher), *id);
}

LaunchHooks default_launch_hooks() {
    LaunchHooks hooks;
    // Only this hook is set here; `launch_game` tests each hook before calling it.
    hooks.spawn_set_aside_watcher = [] { spawn_set_aside_watcher(); };
    return hooks;
}

tl::expected<void, std::string> launch_game(const LaunchHooks& hooks, ProcessLauncher& launcher,
                                            const GameSearch& search) {
    // This copy decides the launch method and custom path, even if a hook changes the saved
    // settings meanwhile.
    const LauncherSettings settings = get_settings();
    if (hooks.keep_session_log) hooks.keep_session_log();
    if (hooks.sync_hub_mods_for_launch) {
        if (auto synced = hooks.sync_hub_mods_for_launch(); !synced) {
            fmt::print(stderr, "hub mods: {}\n", synced.error());
        }
    }
    // The settings read afresh: the console may have been switched while the hub step ran.
    if (auto applied = apply_saved_ue4ss_settings(search); !applied) {
        fmt::print(stderr, "ue4ss settings: {}\n", applied.error());
    }
    auto entries = set_aside_status();
    // The watcher starts before the game and only when something is set aside; a status that
    // cannot be read starts none.
    if (entries && !entries->empty() && hooks.spawn_set_aside_watcher) {
        hooks.spawn_set_aside_watcher();
    }
    if (settings.launch_method == "gamepass") return launch_xbox_app(search);
    if (settings.launch_method == "exe") return launch_executable(launcher, settings, search);
    // Any other method text, an unknown one included, goes to Steam.
    return launch_steam(launcher);
}

}  // namespace talvorn::game
