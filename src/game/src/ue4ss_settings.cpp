#include "talvorn/game/ue4ss_settings.hpp"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

struct IniLine {
    std::string_view body;    // the line without its ending
    std::string_view ending;  // "\n" with the CRs just before it, or a last piece's trailing CRs
};

// Splits at each LF. A last piece without LF is a line too; an empty last piece is not.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string_view line = text.substr(0, end);
        std::size_t body_end = lf == std::string_view::npos ? line.size() : lf;
        while (body_end > 0 && line[body_end - 1] == '\r')
            --body_end;
        visit(IniLine{line.substr(0, body_end), line.substr(body_end)});
        text.remove_prefix(end);
    }
}

using text::ascii_iequals;

bool is_header(std::string_view examined) {
    return !examined.empty() && examined.front() == '[';
}

bool header_names(std::string_view examined, std::string_view section) {
    return examined.size() == section.size() + 2 && examined.front() == '[' &&
           examined.back() == ']' && ascii_iequals(examined.substr(1, section.size()), section);
}

// The key of an entry line (text before the first "=", trimmed), or none without "=".
std::optional<std::string> entry_key(std::string_view examined) {
    std::size_t eq = examined.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return text::trim(examined.substr(0, eq));
}

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view value) {
    auto number = text::parse_plain_unsigned(value);
    if (!number || *number > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

constexpr std::uint32_t min_scan_seconds = 120;

}  // namespace

std::string set_ini_value(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value) {
    const std::string new_line = fmt::format("{} = {}", key, value);
    const std::string header = fmt::format("[{}]", section);
    const std::string_view newline =
        text.find("\r\n") != std::string_view::npos ? std::string_view("\r\n") : "\n";

    std::string out;
    out.reserve(text.size() + new_line.size() + 16);
    bool in_section = false, written = false, seen = false;
    for_each_line(text, [&](const IniLine& line) {
        const std::string examined = text::trim(line.body);
        if (is_header(examined)) {
            if (in_section && !written) {
                out += new_line;
                out += newline;
                written = true;
            }
            in_section = header_names(examined, section);
            seen = seen || in_section;
        } else if (in_section && !written) {
            auto found = entry_key(examined);
            if (found && ascii_iequals(*found, key)) {
                out += new_line;
                out += line.ending;
                written = true;
                return;
            }
        }
        out += line.body;
        out += line.ending;
    });
    if (!written) {
        if (!out.empty() && out.back() != '\n') out += newline;
        if (!seen) {
            out += header;
            out += newline;
        }
        out += new_line;
        out += newline;
    }
    return out;
}

std::optional<std::string> find_ini_value(std::string_view text, std::string_view section,
                                          std::string_view key) {
    std::optional<std::string> result;
    bool in_section = false;
    for_each_line(text, [&](const IniLine& line) {
        if (result) return;
        const std::string examined = text::trim(line.body);
        if (is_header(examined)) {
            in_section = header_names(examined, section);
            return;
        }
        if (!in_section) return;
        auto found = entry_key(examined);
        if (found && ascii_iequals(*found, key)) {
            result = text::trim(std::string_view(examined).substr(examined.find('=') + 1));
        }
    });
    return result;
}

std::optional<fs::path> find_ue4ss_settings(const std::optional<fs::path>& first,
                                            const std::optional<fs::path>& second) {
    for (const auto* folder : {&first, &second}) {
        if (!*folder) continue;
        fs::path candidate = **folder / ue4ss_folder / ue4ss_settings_file;
        if (entry_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

// Serialises the rewrites of the options file: the launch runs on the event-loop thread for the
// launch command but on a worker for the lobby join, and a console switch between another
// caller's read and write would otherwise be lost.
std::mutex& ue4ss_settings_mutex() {
    static std::mutex mutex;
    return mutex;
}

tl::expected<void, std::string> rewrite_held(const LauncherSettings& settings,
                                             const GameSearch& search) {
    std::optional<fs::path> exe_folder;
    if (settings.launch_method == "exe" && settings.custom_exe_path) {
        exe_folder = fs::path(*settings.custom_exe_path).parent_path();
    }
    auto path = find_ue4ss_settings(exe_folder, find_binaries_dir(search));
    if (!path) return {};

    auto original = files::read_text(*path);
    if (!original) {
        return tl::make_unexpected(
            fmt::format("Failed to read {}: {}", path_text(*path), original.error().text));
    }
    std::string updated = set_ini_value(*original, "Debug", "ConsoleEnabled",
                                        settings.show_ue4ss_console ? "1" : "0");
    auto scan = find_ini_value(updated, "General", "SecondsToScanBeforeGivingUp");
    auto seconds = scan ? parse_u32(*scan) : std::nullopt;
    if (!seconds || *seconds < min_scan_seconds) {
        updated = set_ini_value(updated, "General", "SecondsToScanBeforeGivingUp", "120");
    }
    updated = set_ini_value(updated, "General", "EnableHotReloadSystem", "0");
    if (updated == *original) return {};

    // Replaced whole through a temporary sibling, so an interrupted write never leaves UE4SS a
    // torn options file.
    auto written = files::write_atomic(*path, updated);
    if (!written) {
        return tl::make_unexpected(
            fmt::format("Failed to write {}: {}", path_text(*path), written.error()));
    }
    return {};
}

}  // namespace

tl::expected<void, std::string> apply_ue4ss_settings(const LauncherSettings& settings) {
    return apply_ue4ss_settings(settings, default_game_search());
}

tl::expected<void, std::string> apply_ue4ss_settings(const LauncherSettings& settings,
                                                     const GameSearch& search) {
    std::lock_guard lock(ue4ss_settings_mutex());
    return rewrite_held(settings, search);
}

tl::expected<void, std::string> apply_saved_ue4ss_settings(const GameSearch& search) {
    std::lock_guard lock(ue4ss_settings_mutex());
    return rewrite_held(get_settings(), search);
}

tl::expected<void, std::string> set_ue4ss_console(bool show, const GameSearch& search) {
    // The save and the rewrite under one lock, so a rewrite of another thread that reads the
    // settings sees them either before the switch or after it with the file to match.
    std::lock_guard lock(ue4ss_settings_mutex());
    LauncherSettings settings = get_settings();
    settings.show_ue4ss_console = show;
    auto saved = save_settings(settings);
    if (!saved) return tl::make_unexpected(saved.error());
    return rewrite_held(settings, search);
}

}  // namespace talvorn::game
