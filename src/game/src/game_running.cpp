/*
 * Decides whether the game is running by comparing process names with the built-in names and with
 * the file name of the custom executable in the settings. The process list comes from the caller's
 * `ProcessSource`, so the same test can serve different listings.
 */
#include "talvorn/game/game_running.hpp"

#include "talvorn/encoding/text.hpp"
#include "talvorn/game/settings.hpp"
#include "talvorn/platform/held_files.hpp"

namespace talvorn::game {

namespace {

// Programs that run a script named by their first argument: a custom executable that is a
// script (a wrapper around Proton or Wine) shows as `/bin/sh /path/run.sh`.
constexpr std::string_view script_interpreters[] = {"sh", "bash", "dash", "python3", "env"};

bool is_script_interpreter(std::string_view name) {
    for (std::string_view interpreter : script_interpreters) {
        if (name == interpreter) return true;
    }
    return false;
}

}  // namespace

// Both separators count on any platform, so `C:\Halo\run.exe` gives `run.exe` and `/opt/halo/`
// gives `halo`. An empty, `.` or `..` name gives none.
std::optional<std::string> exe_file_name(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    std::size_t cut = path.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

bool is_game_process_name(std::string_view process, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (text::ascii_iequals(process, name)) return true;
    }
    return false;
}

tl::expected<bool, std::string> game_is_running(const ProcessSource& processes) {
    std::vector<platform::ProcessEntry> running = processes();
    std::vector<std::string> names(std::begin(game_process_names), std::end(game_process_names));
    LauncherSettings settings = get_settings();
    std::optional<std::string> custom;
    if (settings.custom_exe_path) custom = exe_file_name(*settings.custom_exe_path);
    if (custom) names.push_back(*custom);
    for (const platform::ProcessEntry& process : running) {
        if (is_game_process_name(process.name, names)) return true;
        // An interpreter counts only when its second name matches the custom file name, so an
        // unrelated shell does not make the game look running. Without a custom executable this
        // test is passed over.
        if (custom && is_script_interpreter(process.name) &&
            text::ascii_iequals(process.second_name, *custom)) {
            return true;
        }
    }
    return false;
}

bool game_holds_files() {
    // An error from the check counts as the game not running.
    return game_is_running(platform::held_test_processes).value_or(false);
}

}  // namespace talvorn::game
