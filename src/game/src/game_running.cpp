#include "talvorn/game/game_running.hpp"

#include "talvorn/encoding/text.hpp"
#include "talvorn/game/settings.hpp"

namespace talvorn::game {

namespace {}  // namespace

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
    if (settings.custom_exe_path) {
        if (auto custom = exe_file_name(*settings.custom_exe_path)) names.push_back(*custom);
    }
    for (const platform::ProcessEntry& process : running) {
        if (is_game_process_name(process.name, names)) return true;
    }
    return false;
}

}  // namespace talvorn::game
