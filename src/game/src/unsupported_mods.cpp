/*
 * Finds mods in a game install that neither the game nor the launcher put there: container files
 * under the pak folder, and UE4SS mod folders that are switched on. Control starts from the
 * detected install root; the container pass appends its groups to a result vector and the UE4SS
 * pass appends after it, so the paks come first. Both passes use one recursive lister, which
 * yields "/"-separated paths with file sizes, and name tests that pass over game, launcher and
 * stock content. A folder that cannot be opened adds nothing; the one error reported is a game
 * that is not found.
 */
#include "talvorn/game/unsupported_mods.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "listed_files.hpp"
#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/platform/folder_listing.hpp"
#include "text_lines.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

using text::is_ascii_digit;

using text::ascii_iequals;
using text::ascii_istarts_with;

enum class ContainerExtension { none, pak, utoc, ucas, sig };

// Takes the extension without its dot and ignores ASCII case, so "PAK" and "pak" are the same;
// `none` makes the caller pass the file over.
ContainerExtension container_extension(std::string_view extension) {
    if (ascii_iequals(extension, "pak")) return ContainerExtension::pak;
    if (ascii_iequals(extension, "utoc")) return ContainerExtension::utoc;
    if (ascii_iequals(extension, "ucas")) return ContainerExtension::ucas;
    if (ascii_iequals(extension, "sig")) return ContainerExtension::sig;
    return ContainerExtension::none;
}

// Both views point into the stem that was split, so they must not outlive it.
struct PakchunkView {
    std::string_view digits;
    std::string_view rest;
};

// Splits "pakchunk996-TALVORNREG_P" into digits "996" and rest "-TALVORNREG_P". The prefix matches
// in any ASCII case and at least one digit must follow, so "pakchunk" and "pakchunk-x" give none.
std::optional<PakchunkView> split_pakchunk_view(std::string_view stem) {
    constexpr std::string_view prefix = "pakchunk";
    if (stem.size() <= prefix.size() || !ascii_istarts_with(stem, prefix)) return std::nullopt;
    std::string_view tail = stem.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < tail.size() && is_ascii_digit(tail[digits]))
        ++digits;
    if (digits == 0) return std::nullopt;
    return PakchunkView{tail.substr(0, digits), tail.substr(digits)};
}

// The files that the launcher writes into the pak folder: everything the hub mirror places (its
// marker anywhere in the name, whatever chunk number a container keeps, such as
// `pakchunk5-TALVORNHUB-shaders-0_P`), and the containers with a three-digit chunk number that
// begins with 9 followed by "-talvorn" in any case (`pakchunk996-TALVORNREG_P`).
bool is_launcher_container(std::string_view file_name, std::string_view stem) {
    // The marker is matched case-sensitively and before the chunk split, so it also covers names
    // that are not of the pakchunk form.
    if (file_name.find(hub_container_marker) != std::string_view::npos) return true;
    auto split = split_pakchunk_view(stem);
    // The digit count is tested before the first digit is read. "pakchunk99-talvorn" has two
    // digits and fails, while "pakchunk996-Talvorn" passes.
    return split && split->digits.size() == 3 && split->digits[0] == '9' &&
           ascii_istarts_with(split->rest, "-talvorn");
}

// The game's own containers, recognised at the top level of the pak folder only.
bool is_game_container(std::string_view stem, ContainerExtension extension) {
    // A top-level `global.pak` or `global.sig` is not taken for the game's own and so is reported.
    if (ascii_iequals(stem, "global")) {
        return extension == ContainerExtension::utoc || extension == ContainerExtension::ucas;
    }
    auto split = split_pakchunk_view(stem);
    if (!split) return false;
    std::string_view tail = split->rest;
    // 8 is the length of "optional": "pakchunk10optional-Windows" leaves "-Windows", which
    // matches. The rest must match whole, so "pakchunk10-Windows_P" is not a game container.
    if (ascii_istarts_with(tail, "optional")) tail.remove_prefix(8);
    return ascii_iequals(tail, "-windows") || ascii_iequals(tail, "-wingdk");
}

// The stem of a pak-folder file (relative path) that counts as an unsupported container, or none
// for a file that is passed over.
std::optional<std::string_view> unsupported_container(std::string_view path) {
    std::size_t slash = path.rfind('/');
    const bool top_level = slash == std::string_view::npos;
    std::string_view file_name = top_level ? path : path.substr(slash + 1);
    std::size_t dot = file_name.rfind('.');
    // Names without a dot, or ending in one, have no extension to examine.
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return std::nullopt;
    ContainerExtension extension = container_extension(file_name.substr(dot + 1));
    if (extension == ContainerExtension::none) return std::nullopt;
    std::string_view stem = file_name.substr(0, dot);
    if (is_launcher_container(file_name, stem)) return std::nullopt;
    if (top_level && is_game_container(stem, extension)) return std::nullopt;
    // The returned stem is a view into `path`, so the caller must keep that string alive.
    return stem;
}

// Groups sibling files into one mod: `pakchunk50-A.pak`, `.utoc` and `.ucas` in the same folder
// become a single entry with three files and their summed size.
void find_containers(const fs::path& root, std::vector<UnsupportedMod>& out) {
    const fs::path paks = root / pak_folder;
    std::vector<ListedFile> listed;
    list_files_recursive(paks, "", listed, [](std::string_view path) {
        return unsupported_container(path).has_value();
    });
    const std::string display = relative_display_path(root, paks) + "/";

    std::map<std::string, UnsupportedMod> groups;
    for (const ListedFile& file : listed) {
        std::string_view path(file.path);
        // Dereferenced without a check because the listing filter already accepted this same path
        // with the same function.
        std::string_view stem = *unsupported_container(path);
        // The key keeps the subfolder and drops the extension, in lower case. Equal stems in
        // different folders stay apart, while spellings that differ in ASCII case fall together
        // under the name listed first.
        std::string key = text::ascii_lower(path.substr(0, path.rfind('.')));
        auto [group, created] = groups.try_emplace(std::move(key));
        if (created) {
            group->second.kind = "pak";
            group->second.name = std::string(stem);
        }
        group->second.files.push_back(display + file.path);
        group->second.bytes += file.size;
    }
    out.reserve(out.size() + groups.size());
    // The map iterates in key order, so the result does not depend on the order in which the
    // folder was listed.
    for (auto& [key, group] : groups)
        out.push_back(std::move(group));
}

// Names of mod folders the launcher owns: the installed code mods, and the mod folders of the
// installed runtime (`ue4ss/Mods/<name>/...` in its record).
std::set<std::string> owned_mod_names() {
    std::set<std::string> owned;
    for (auto& [id, record] : hub::load_code_mod_records())
        owned.insert(id);
    if (auto manifest = read_installed_manifest()) owned.merge(runtime_mod_names(*manifest));
    return owned;
}

// The names that `mods.txt` switches on ("Name : 1"); none when it cannot be read as UTF-8.
std::set<std::string> switched_on_in_mods_txt(const fs::path& mods) {
    std::set<std::string> names;
    auto text = files::read_text(mods / "mods.txt");
    if (!text) return names;
    for (std::string_view line : split_lines(*text)) {
        if (text::trim(line).starts_with(';')) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The value must be exactly "1" after trimming. A name stays in the set once one of its
        // lines says so; a later "Name : 0" does not remove it.
        if (text::trim(line.substr(colon + 1)) != "1") continue;
        names.insert(text::trim(line.substr(0, colon)));
    }
    return names;
}

// Gathered once per scan, so that testing a folder does not read `mods.txt` and the install
// records again.
struct ModContext {
    fs::path mods;
    std::set<std::string> switched_on;
    std::set<std::string> owned;
};

bool is_stock_mod(std::string_view name) {
    return std::any_of(std::begin(stock_ue4ss_mods), std::end(stock_ue4ss_mods),
                       [&](std::string_view stock) { return ascii_iequals(name, stock); });
}

// Either a `mods.txt` entry or an `enabled.txt` in the folder switches a mod on. The names from
// `mods.txt` and the owned names are compared case-sensitively, the stock names in any ASCII case.
bool is_unsupported_ue4ss_mod(const ModContext& context, const std::string& name) {
    const bool switched_on =
        context.switched_on.contains(name) || is_file(context.mods / name / "enabled.txt");
    return switched_on && !name.starts_with("TALVORN") && !context.owned.contains(name) &&
           !is_stock_mod(name);
}

void find_ue4ss_mods(const fs::path& root, std::vector<UnsupportedMod>& out) {
    ModContext context;
    context.mods = binaries_dir(root) / ue4ss_mods_folder;
    std::error_code ec;
    fs::directory_iterator it(context.mods, ec);
    // Leaves before `mods.txt` and the install records are read when the mods folder is missing or
    // cannot be opened.
    if (ec) return;
    context.switched_on = switched_on_in_mods_txt(context.mods);
    context.owned = owned_mod_names();
    const std::string display = relative_display_path(root, context.mods);

    std::vector<UnsupportedMod> found;
    // A failed increment turns the iterator into the end iterator, so a read error ends the loop
    // and keeps what was found.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Reads the entry itself without following links, so a symlink to a folder is not a
        // directory here and is skipped.
        fs::file_status status = it->symlink_status(ec);
        if (ec || !fs::is_directory(status)) continue;
        std::string name = it->path().filename().native();
        if (!text::is_valid_utf8(name) || !is_unsupported_ue4ss_mod(context, name)) continue;
        std::vector<ListedFile> listed;
        list_files_recursive(it->path(), "", listed);
        // `files` holds just the mod's folder, while `bytes` sums the files listed beneath it.
        UnsupportedMod mod{"ue4ss", name, {display + "/" + name}, 0};
        for (const ListedFile& file : listed)
            mod.bytes += file.size;
        found.push_back(std::move(mod));
    }
    // Directory iteration has no specified order, so sorting by name keeps the result stable.
    std::sort(found.begin(), found.end(),
              [](const UnsupportedMod& a, const UnsupportedMod& b) { return a.name < b.name; });
    for (auto& mod : found)
        out.push_back(std::move(mod));
}

// Walks an open folder; `relative` holds the folder's prefix on entry and on return.
void list_listing(platform::FolderListing& listing, std::string& relative,
                  std::vector<ListedFile>& out, FileFilter filter) {
    const std::size_t prefix_size = relative.size();
    while (auto entry = listing.next()) {
        // Cuts off the previous entry's name, which the loop body leaves in place, also when the
        // filter skips a file.
        relative.resize(prefix_size);
        if (text::is_valid_utf8(entry->name)) {
            relative += entry->name;
        } else {
            // The converted name serves the reported path alone; opening and sizing below use the
            // raw `entry->name`, which the folder knows.
            relative += text::lossy_utf8(entry->name);
        }
        if (entry->kind == platform::EntryKind::folder) {
            if (auto child = listing.open_folder(entry->name)) {
                // For a folder "a" the child starts with "a/" and reports "a/b.pak"; it restores
                // that prefix before it returns.
                relative += '/';
                list_listing(*child, relative, out, filter);
            }
        } else if (entry->kind == platform::EntryKind::file) {
            // The filter sees files with their whole relative path, never folders, so it cannot
            // prune a subtree.
            if (filter != nullptr && !filter(relative)) continue;
            // A file whose size cannot be read is left out of the list.
            if (auto size = listing.size_of(entry->name)) out.push_back({relative, *size});
        }
    }
    relative.resize(prefix_size);
}

}  // namespace

// Appends to `out` without clearing it. `prefix` is put before the paths as given, so it needs its
// own trailing "/" to act as a folder.
void list_files_recursive(const fs::path& folder, const std::string& prefix,
                          std::vector<ListedFile>& out, FileFilter filter) {
    if (auto listing = platform::FolderListing::open(folder)) {
        std::string relative = prefix;
        list_listing(*listing, relative, out, filter);
    }
}

// Compares by component, not by text, so "/games/x" is no parent of "/games/xy". Root "/games/x"
// with folder "/games/x/a/b" gives "a/b", equal paths give an empty string, and a folder outside
// the root keeps its full path.
std::string relative_display_path(const fs::path& root, const fs::path& folder) {
    auto components = [](const fs::path& path) {
        std::vector<fs::path> parts;
        for (const fs::path& part : path) {
            // A trailing separator yields an empty last component, which would otherwise make
            // "/games/x/" differ from "/games/x".
            if (!part.empty()) parts.push_back(part);
        }
        return parts;
    };
    std::vector<fs::path> root_parts = components(root);
    std::vector<fs::path> folder_parts = components(folder);
    std::string out;
    if (root_parts.size() <= folder_parts.size() &&
        std::equal(root_parts.begin(), root_parts.end(), folder_parts.begin())) {
        for (std::size_t i = root_parts.size(); i < folder_parts.size(); ++i) {
            if (!out.empty()) out += '/';
            out += path_text(folder_parts[i]);
        }
    } else {
        out = path_text(folder);
    }
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Copies both parts into strings, so the result may outlive `stem`.
std::optional<PakchunkName> split_pakchunk_name(std::string_view stem) {
    auto split = split_pakchunk_view(stem);
    if (!split) return std::nullopt;
    return PakchunkName{std::string(split->digits), std::string(split->rest)};
}

std::vector<UnsupportedMod> find_unsupported_mods(const fs::path& root) {
    std::vector<UnsupportedMod> out;
    find_containers(root, out);
    find_ue4ss_mods(root, out);
    return out;
}

tl::expected<std::vector<UnsupportedMod>, std::string> unsupported_mods(const GameSearch& search) {
    auto install = detect_install(search);
    if (!install) return tl::make_unexpected(std::string(game_not_found_text));
    return find_unsupported_mods(install->root);
}

}  // namespace talvorn::game
