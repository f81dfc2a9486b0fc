/*
 * Reads and edits the mod list in `mods.txt` and joins it with the mod folders found on disk.
 * Listed mods come first, in file order, followed by unlisted folders that have a "Scripts"
 * folder, sorted by name; descriptions and versions are picked out of each mod's main.lua. Both
 * writers check the name, take one shared lock, read the text, change it and replace the file, so
 * they do not overwrite each other's changes within this process. `get_mods` and `toggle_mod` put
 * the located game in front of these folder-based functions.
 */
#include "talvorn/game/ue4ss_mods.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/path_rules.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "text_lines.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

constexpr const char* mods_txt = "mods.txt";
// Shown when main.lua cannot be read or has no line that `version_in` accepts.
constexpr const char* default_version = "1.0.0";

// Serialises every read-change-write of a `mods.txt`, whichever thread switches a mod.
std::mutex mods_txt_lock;

struct ListedMod {
    std::string name;
    bool enabled = false;
};

// The accepted lines of `mods.txt`, in file order; none when it cannot be read as UTF-8 text.
std::optional<std::vector<ListedMod>> read_mods_txt(const fs::path& mods_folder) {
    auto text = files::read_text(mods_folder / mods_txt);
    if (!text) return std::nullopt;
    std::vector<ListedMod> listed;
    for (std::string_view line : split_lines(*text)) {
        std::string trimmed = text::trim(line);
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
        std::size_t colon = trimmed.find(':');
        if (colon == std::string::npos) continue;
        std::string_view view(trimmed);
        // The first ":" splits the line, and only a value of exactly "1" switches the mod on. "
        // Foo : 1 " gives Foo enabled, while "Foo : true" and "Foo : 1 : x" give Foo disabled. A
        // name listed twice is kept twice.
        listed.push_back(
            {text::trim(view.substr(0, colon)), text::trim(view.substr(colon + 1)) == "1"});
    }
    return listed;
}

// Also true for an empty text, so callers rule that out themselves.
bool only_of(std::string_view text, std::string_view characters) {
    return text.find_first_not_of(characters) == std::string_view::npos;
}

std::optional<std::string> read_main_lua(const fs::path& mod_folder) {
    auto text = files::read_text(mod_folder / "Scripts" / "main.lua");
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Takes the first "--" comment line of main.lua that reads like prose, wherever it stands in the
// script. Lines starting with "---" are passed over, and the text is "<name> mod" when nothing
// fits.
std::string description_in(const fs::path& mod_folder, std::string_view name) {
    auto fallback = [&] { return fmt::format("{} mod", name); };
    auto text = read_main_lua(mod_folder);
    if (!text) return fallback();
    for (std::string_view line : split_lines(*text)) {
        std::string trimmed = text::trim(line);
        if (!trimmed.starts_with("--") || trimmed.starts_with("---")) continue;
        std::string_view rest(trimmed);
        // Drops the leading dashes: "-- Adds a map" becomes "Adds a map". For a bare "--" the
        // search finds nothing and returns npos, which `std::min` cuts to the length, leaving an
        // empty candidate that is skipped below.
        rest.remove_prefix(std::min(rest.find_first_not_of('-'), rest.size()));
        std::string candidate = text::trim(rest);
        // Block-comment brackets and rulers are not prose.
        if (candidate.empty() || only_of(candidate, "[]")) continue;
        if (candidate.size() > 2 && only_of(candidate, "-=*#")) continue;
        if (!text::has_alphabetic(candidate)) continue;
        return candidate;
    }
    return fallback();
}

// Uses the first line that holds "VERSION" in capitals, a "=" and a double quote: `local VERSION =
// "2.1.0"` gives 2.1.0. The script is searched as text, not run, so a commented-out line counts
// too.
std::string version_in(const fs::path& mod_folder) {
    auto text = read_main_lua(mod_folder);
    if (!text) return default_version;
    for (std::string_view line : split_lines(*text)) {
        if (line.find("VERSION") == std::string_view::npos) continue;
        if (line.find('=') == std::string_view::npos) continue;
        std::size_t open = line.find('"');
        if (open == std::string_view::npos) continue;
        std::string_view rest = line.substr(open + 1);
        // Without a closing quote `find` returns npos and the rest of the line is taken.
        return std::string(rest.substr(0, rest.find('"')));
    }
    return default_version;
}

// The name comes from the text of `mods.txt`, so this goes through the two public functions, which
// check it before using it as a folder. It is moved into the row last because both calls still
// need it.
Ue4ssMod listed_row(const fs::path& mods_folder, std::string name, bool enabled) {
    Ue4ssMod row;
    row.description = mod_description(mods_folder, name);
    row.version = mod_version(mods_folder, name);
    row.name = std::move(name);
    row.enabled = enabled;
    return row;
}

// Why a name cannot have a `mods.txt` line, or none. The line written must read back as this
// one mod: a line break would add lines, a ":" cut the name, blanks at its ends be trimmed away,
// and a leading "#" or ";" make it a comment.
std::optional<std::string> refuse_mod_name(std::string_view name) {
    if (name.find_first_of("\r\n:") != std::string_view::npos || text::trim(name) != name ||
        name.starts_with('#') || name.starts_with(';')) {
        return fmt::format(
            "{} is not a mod name: a mod name holds no line break or \":\", does not begin with "
            "\"#\" or \";\", and has no blanks at its ends.",
            text::debug_quoted(name));
    }
    return std::nullopt;
}

// What a writer starts from: the file's text, none when it does not exist yet, or why it could
// not be read (then it is left alone rather than replaced).
tl::expected<std::optional<std::string>, std::string> read_mods_txt_for_change(
    const fs::path& path) {
    auto read = files::read_text(path);
    if (read) return std::optional<std::string>(std::move(*read));
    if (read.error().not_found()) return std::optional<std::string>();
    return tl::make_unexpected(std::move(read.error().text));
}

// Whether a `mods.txt` line is the line of this mod: its name before the first ":", trimmed.
bool names_mod(std::string_view line, std::string_view name) {
    // Without a ":" the whole line is compared. A commented line "; Foo : 1" yields "; Foo", which
    // cannot match because `refuse_mod_name` turns away names that begin that way. The comparison
    // is case-sensitive.
    return text::trim(line.substr(0, line.find(':'))) == name;
}

}  // namespace

// A name that is not one plain path segment gets the fallback text, and no file is opened for it.
std::string mod_description(const fs::path& mods_folder, std::string_view name) {
    if (!is_plain_segment(name)) return fmt::format("{} mod", name);
    return description_in(mods_folder / name, name);
}

std::string mod_version(const fs::path& mods_folder, std::string_view name) {
    if (!is_plain_segment(name)) return default_version;
    return version_in(mods_folder / name);
}

// A listed mod gets a row even when its folder is missing, with the fallback description and
// version. If the directory cannot be opened, the listed rows are still returned.
std::vector<Ue4ssMod> list_ue4ss_mods(const fs::path& mods_folder) {
    std::vector<Ue4ssMod> rows;
    std::vector<std::string> listed_names;
    if (auto listed = read_mods_txt(mods_folder)) {
        for (ListedMod& mod : *listed) {
            // Copied before the name is moved into the row; the folder scan needs these names to
            // avoid showing a listed mod a second time.
            listed_names.push_back(mod.name);
            rows.push_back(listed_row(mods_folder, std::move(mod.name), mod.enabled));
        }
    }

    std::vector<Ue4ssMod> folders;
    std::error_code error;
    fs::directory_iterator it(mods_folder, error);
    if (!error) {
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const fs::path& folder = it->path();
            std::string name = folder.filename().native();
            // Other folders are not taken for mods, and a name that is not valid UTF-8 is left out
            // rather than shown damaged.
            if (!text::is_valid_utf8(name) || !is_folder(folder / "Scripts")) continue;
            if (std::find(listed_names.begin(), listed_names.end(), name) != listed_names.end()) {
                continue;
            }
            Ue4ssMod row;
            // This marker file decides only for folders without a line in `mods.txt`; for listed
            // mods the line's value is used.
            row.enabled = is_file(folder / "enabled.txt");
            row.description = description_in(folder, name);
            row.version = version_in(folder);
            row.name = std::move(name);
            folders.push_back(std::move(row));
        }
    }
    // std::string compares as unsigned bytes, which is the order of the UTF-8 code points.
    std::sort(folders.begin(), folders.end(),
              [](const Ue4ssMod& a, const Ue4ssMod& b) { return a.name < b.name; });
    rows.insert(rows.end(), std::make_move_iterator(folders.begin()),
                std::make_move_iterator(folders.end()));
    return rows;
}

// Returns true when a line was added and false when existing lines were rewritten or nothing had
// to be done.
tl::expected<bool, std::string> set_mods_txt_entry(const fs::path& mods_folder,
                                                   std::string_view name, bool enabled) {
    if (auto refused = refuse_mod_name(name)) return tl::make_unexpected(std::move(*refused));
    // Held from the read to the write; released in between, another thread's change could be lost.
    std::lock_guard lock(mods_txt_lock);
    const fs::path path = mods_folder / mods_txt;

    auto read = read_mods_txt_for_change(path);
    if (!read) return tl::make_unexpected(std::move(read.error()));
    // With no file there is nothing to switch off, so none is created. If the file exists but
    // lacks the mod, a "Foo : 0" line is added.
    if (!*read && !enabled) return false;
    const std::string text = std::move(*read).value_or(std::string());

    const std::string entry = fmt::format("{} : {}", name, enabled ? "1" : "0");
    // The views point into `text`, and replaced lines point to `entry`, so both must stay alive
    // and unchanged until `out` is built.
    std::vector<std::string_view> lines = split_lines(text);
    bool matched = false;
    for (std::string_view& line : lines) {
        // Every line of this mod is replaced, so duplicates end up with the same state.
        if (names_mod(line, name)) {
            line = entry;
            matched = true;
        }
    }
    if (!matched) lines.push_back(entry);

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    // A missing final line break stays missing when a line was only replaced, but an added line
    // gets one. "A : 1" without a break becomes "A : 0" when A is switched off, and "A : 1\nB :
    // 1\n" when B is added. Lines are joined with "\n" alone, so "\r\n" endings become "\n".
    if (text.ends_with('\n') || !matched) out += '\n';

    if (auto written = files::write_atomic(path, out); !written) {
        return tl::make_unexpected(std::move(written.error()));
    }
    return !matched;
}

// Enables a mod only when it has no line yet: an existing "Foo : 0" is left alone, so a mod that
// was switched off stays off. Returns true when the line was written.
tl::expected<bool, std::string> add_mods_txt_entry_if_unlisted(const fs::path& mods_folder,
                                                               std::string_view name) {
    if (auto refused = refuse_mod_name(name)) return tl::make_unexpected(std::move(*refused));
    std::lock_guard lock(mods_txt_lock);
    const fs::path path = mods_folder / mods_txt;

    auto read = read_mods_txt_for_change(path);
    if (!read) return tl::make_unexpected(std::move(read.error()));
    std::string text = std::move(*read).value_or(std::string());
    for (std::string_view line : split_lines(text)) {
        if (names_mod(line, name)) return false;
    }
    // Without this break the new entry would run into the last line, as in "A : 1B : 1".
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += fmt::format("{} : 1\n", name);
    if (auto written = files::write_atomic(path, text); !written) {
        return tl::make_unexpected(std::move(written.error()));
    }
    return true;
}

// No game and no mods folder both give an empty list rather than an error.
tl::expected<std::vector<Ue4ssMod>, std::string> get_mods(const GameSearch& search) {
    auto install = detect_install(search);
    if (!install) return std::vector<Ue4ssMod>{};
    fs::path mods = binaries_dir(install->root) / ue4ss_mods_folder;
    if (!entry_exists(mods)) return std::vector<Ue4ssMod>{};
    std::vector<Ue4ssMod> rows = list_ue4ss_mods(mods);
    if (auto manifest = read_installed_manifest()) {
        const std::set<std::string> owned = runtime_mod_names(*manifest);
        // Marks the mods whose names the installed manifest gives as part of the runtime; without
        // a readable manifest no row is marked here.
        for (Ue4ssMod& row : rows) {
            if (owned.contains(row.name)) row.runtime = true;
        }
    }
    return rows;
}

// Unlike `get_mods`, a missing game is an error here, since there is no file to change. The name
// is not compared with the folders on disk, and whether a line was added or rewritten is not
// passed on.
tl::expected<void, std::string> toggle_mod(const std::string& name, bool enabled,
                                           const GameSearch& search) {
    auto install = detect_install(search);
    if (!install) return tl::make_unexpected(std::string("Game not found"));
    fs::path mods = binaries_dir(install->root) / ue4ss_mods_folder;
    auto set = set_mods_txt_entry(mods, name, enabled);
    if (!set) return tl::make_unexpected(std::move(set.error()));
    return {};
}

}  // namespace talvorn::game
