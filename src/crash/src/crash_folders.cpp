/*
 * Locates the game's crash folders inside Windows-style prefixes, reads their context files and
 * decides which crashes are new. The install root and the Steam libraries give local
 * application-data folders, each of these gives two crash roots, and the roots are searched for
 * folders with valid crash names. The order of the folders carries through: where an id turns up
 * in several, the earlier folder wins. scan_new_crashes compares the result with the saved state
 * and records what it had not seen. Listing runs without the state lock, while the decision and
 * the save happen under it.
 */
#include "talvorn/crash/crash_folders.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "file_times.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::crash {

namespace fs = std::filesystem;

namespace {

constexpr const char* own_crash_root = "Duvivorar/Saved/Crashes";
// Packaged Windows apps get their local application data redirected below Packages, so the tail of
// this path repeats own_crash_root.
constexpr const char* xbox_crash_root =
    "Packages/Microsoft.198377053870B_8wekyb3d8bbwe/LocalCache/Local/Duvivorar/Saved/Crashes";
// Relative to a library's steamapps folder, where Proton keeps a game's Windows prefix with its
// own drive_c.
constexpr const char* proton_local_app_data =
    "compatdata/2806050/pfx/drive_c/users/steamuser/AppData/Local";

bool is_crash_name_char(char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '_';
}

}  // namespace

// Guards every place where an id becomes part of a path: with no separator and no dot allowed, a
// valid name is one plain path component. Both length limits are inclusive, and the empty name
// falls to the length or prefix test.
bool is_crash_name(std::string_view name) {
    if (name.size() < min_crash_name_bytes || name.size() > max_crash_name_bytes) return false;
    if (!name.starts_with(crash_name_prefix)) return false;
    for (char c : name) {
        if (!is_crash_name_char(c)) return false;
    }
    return true;
}

// Works from the path's text alone, without touching the disk. For /lib/steamapps/common/Game the
// result starts with /lib/steamapps/compatdata; a root outside that layout gives none.
std::optional<fs::path> local_app_data_for_root(const fs::path& root) {
    fs::path game = root.lexically_normal();
    // A path with a trailing slash has an empty file name, and its parent is the same folder
    // without the slash. Unless that is dropped, each level below would be off by one.
    if (!game.has_filename()) game = game.parent_path();
    const fs::path common = game.parent_path();
    const fs::path steamapps = common.parent_path();
    if (game.filename().empty() || game == common) return std::nullopt;
    // The folder names are compared without regard to case, while the result keeps the spelling
    // the path came with.
    if (text::ascii_lower(common.filename().string()) != "common" ||
        text::ascii_lower(steamapps.filename().string()) != "steamapps") {
        return std::nullopt;
    }
    return steamapps / proton_local_app_data;
}

namespace {

// The nearest folder named `drive_c` at or above a path, or none.
std::optional<fs::path> enclosing_drive_c(const fs::path& path) {
    fs::path at = path.lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    for (; !at.empty(); at = at.parent_path()) {
        if (at.filename() == "drive_c") return at;
        // The parent of a root such as "/" is the root itself, so without this test the loop would
        // not end for an absolute path.
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

// `users/<user>/AppData/Local` below a prefix's `drive_c` for every user folder but `Public`, in
// byte order of the user names. Whether they are folders is tested by the caller.
std::vector<fs::path> user_local_app_data(const fs::path& drive_c) {
    // A users folder that cannot be opened gives an empty list, and an error part way keeps the
    // users found so far.
    std::vector<fs::path> users;
    std::error_code error;
    fs::directory_iterator it(drive_c / "users", error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (it->path().filename() != "Public") users.push_back(it->path());
    }
    std::sort(users.begin(), users.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    // Appended after sorting, because from here on the last component of each path is Local and no
    // longer the user's name.
    for (fs::path& user : users)
        user /= "AppData/Local";
    return users;
}

}  // namespace

// Puts the prefix around the install first, then the Proton prefix of the install's own library,
// then those of the Steam libraries. Later searches prefer earlier folders, so this order decides
// which copy of a crash is used.
std::vector<fs::path> prefix_local_app_data(const std::optional<fs::path>& root,
                                            const std::vector<fs::path>& steam_libraries) {
    std::vector<fs::path> candidates;
    if (root) {
        if (auto drive_c = enclosing_drive_c(*root)) candidates = user_local_app_data(*drive_c);
        if (auto proton = local_app_data_for_root(*root)) candidates.push_back(*proton);
    }
    for (const fs::path& library : steam_libraries)
        candidates.push_back(library / "steamapps" / proton_local_app_data);

    std::vector<fs::path> found;
    for (fs::path& candidate : candidates) {
        std::error_code error;
        // The candidates so far are only guesses built from path patterns; those that do not exist
        // or cannot be examined drop out here.
        if (!fs::is_directory(candidate, error)) continue;
        // One prefix reached twice (`~/.steam/steam` is usually a link to another Steam root
        // that lists the same libraries) is looked at once.
        const bool seen = std::any_of(found.begin(), found.end(), [&](const fs::path& earlier) {
            std::error_code same_error;
            return fs::equivalent(earlier, candidate, same_error);
        });
        if (!seen) found.push_back(std::move(candidate));
    }
    return found;
}

// Without a detected install root stays unset, and the Steam libraries alone supply candidates.
GameFolders find_game_folders(const game::GameSearch& search) {
    GameFolders folders;
    if (auto install = game::detect_install(search)) folders.root = install->root;
    folders.local_app_data = prefix_local_app_data(folders.root, game::steam_libraries(search));
    return folders;
}

std::vector<fs::path> crash_roots(const std::vector<fs::path>& local_app_data) {
    std::vector<fs::path> roots;
    for (const fs::path& local : local_app_data) {
        roots.push_back(local / own_crash_root);
        roots.push_back(local / xbox_crash_root);
    }
    return roots;
}

namespace {

// The crash folders of one local application-data folder's two roots, the first root's first.
void list_crash_folders(const fs::path& local_app_data, std::vector<CrashFolder>& out) {
    for (const fs::path& root : crash_roots({local_app_data})) {
        std::error_code error;
        fs::directory_iterator it(root, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            // The converted name is tested before the disk is asked about the entry. Names with
            // non-ASCII bytes fail the test, so each listed name equals the folder's real one.
            std::string name = text::lossy_utf8(it->path().filename().native());
            if (!is_crash_name(name)) continue;
            std::error_code kind_error;
            if (!fs::is_directory(it->path(), kind_error)) continue;
            out.push_back(CrashFolder{std::move(name), it->path()});
        }
    }
}

}  // namespace

std::vector<CrashFolder> crash_folders(const std::vector<fs::path>& local_app_data) {
    std::vector<CrashFolder> out;
    // The ids of the folders before the current one: an id met again in a later folder is a
    // copy of the crash already listed, while the two roots of one folder keep their own.
    std::unordered_set<std::string> earlier;
    for (const fs::path& local : local_app_data) {
        const std::size_t first = out.size();
        std::vector<CrashFolder> here;
        list_crash_folders(local, here);
        for (CrashFolder& folder : here) {
            if (!earlier.contains(folder.name)) out.push_back(std::move(folder));
        }
        // Names are added only once the whole folder is done, and taken from `out` because those
        // in `here` have been moved away. With X in both roots of the first folder and again in
        // the second, the result holds X twice, both from the first.
        for (std::size_t i = first; i < out.size(); ++i)
            earlier.insert(out[i].name);
    }
    return out;
}

// Success also proves that the id is a valid crash name, which the send functions rely on when
// they build paths from it. With several folders of that name the first listed is taken.
tl::expected<fs::path, std::string> find_crash_folder(std::string_view id,
                                                      const std::vector<fs::path>& local_app_data) {
    if (!is_crash_name(id)) {
        return tl::make_unexpected(fmt::format("{} is not a crash", text::debug_quoted(id)));
    }
    for (auto& folder : crash_folders(local_app_data)) {
        if (folder.name == id) return std::move(folder.path);
    }
    return tl::make_unexpected(fmt::format("The crash folder {} is gone", id));
}

// Looks for the first exact opening tag and the first closing tag after it, without parsing the
// document. "<T> a &lt; b </T>" gives "a < b". An empty element gives an empty string, a missing
// one gives none.
std::optional<std::string> xml_tag_text(std::string_view document, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    const std::size_t start = document.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t from = start + open.size();
    const std::size_t end = document.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return text::decode_xml_entities(text::trim(document.substr(from, end - from)));
}

// An unreadable time counts as 0, which sorts last in the crash list and normally makes a crash
// old.
std::uint64_t folder_unix_seconds(const fs::path& path) {
    auto nanos = detail::modified_nanos(path);
    return nanos ? detail::unix_seconds_or_zero(*nanos) : 0;
}

// Only an unreadable context file gives none. A missing text element leaves its field empty, so
// callers get a context even from an incomplete document.
std::optional<CrashContext> read_crash_context(const fs::path& folder) {
    auto document = files::read_text(folder / crash_context_file);
    if (!document) return std::nullopt;
    const auto tag = [&](std::string_view name) { return xml_tag_text(*document, name); };

    CrashContext context;
    // The folder's time stands in until a usable TimeOfCrash replaces it.
    context.crashed_at = folder_unix_seconds(folder);
    if (auto time = tag("TimeOfCrash")) {
        // The values are unsigned, so the comparison keeps the subtraction from wrapping. There
        // are 10,000,000 ticks to a second: a value 25,000,000 above the epoch gives 2.
        if (auto ticks = text::parse_plain_unsigned(*time); ticks && *ticks > unix_epoch_ticks) {
            context.crashed_at = (*ticks - unix_epoch_ticks) / 10'000'000;
        }
    }
    context.crash_type = tag("CrashType").value_or("");
    context.error_message = tag("ErrorMessage").value_or("");
    context.build_version = tag("BuildVersion").value_or("");
    if (auto seconds = tag("SecondsSinceStart"))
        context.seconds_since_start = text::parse_plain_unsigned(*seconds);
    return context;
}

namespace {

// The latest last-write time of a folder's entries (files and subfolders alike), or none when
// the folder cannot be listed or has no entry whose time can be read.
std::optional<std::int64_t> newest_entry_nanos(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::optional<std::int64_t> newest;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code time_error;
        const auto time = it->last_write_time(time_error);
        if (time_error) continue;
        const std::int64_t nanos = detail::unix_nanos(time);
        if (!newest || nanos > *newest) newest = nanos;
    }
    return newest;
}

// The crash time that decides between "new" and "old": the context's, else the folder's.
std::uint64_t crash_time_of(const fs::path& folder) {
    if (auto context = read_crash_context(folder)) return context->crashed_at;
    return folder_unix_seconds(folder);
}

// A settled folder without a record when the folders were listed.
struct Unrecorded {
    // Points into the `folders` vector of scan_new_crashes, which must stay unchanged as long as
    // these are in use.
    const CrashFolder* folder;
    std::optional<std::uint64_t> crash_time;  // read when a list existed at the listing
};

}  // namespace

// Returns the ids that became new in this scan. When no list exists yet, every settled crash is
// recorded as old and nothing is returned, so crashes from before the first scan are not
// announced. A folder still being written gets no record and is looked at again by the next scan.
std::vector<std::string> scan_new_crashes(const std::vector<fs::path>& local_app_data,
                                          const game::UnixClock& clock) {
    const std::uint64_t now = clock();
    // Clamped so the multiplication cannot overflow; the largest count of seconds that fits is
    // 9,223,372,036.
    const std::int64_t now_nanos = now > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000)
                                       ? INT64_MAX
                                       : static_cast<std::int64_t>(now) * 1'000'000'000;
    constexpr auto settle_nanos = static_cast<std::int64_t>(settle_seconds) * 1'000'000'000;

    // The listing and the reading of contexts, without the lock.
    const std::optional<State> listed = load_crash_state();
    const std::vector<CrashFolder> folders = crash_folders(local_app_data);
    std::vector<Unrecorded> unrecorded;
    for (const CrashFolder& folder : folders) {
        if (listed && listed->crashes.contains(folder.name)) continue;
        const auto newest = newest_entry_nanos(folder.path);
        // A folder counts as settled once its newest entry is at least settle_seconds old. An
        // entry dated in the future also means waiting, and testing that first keeps the
        // difference from being negative.
        if (!newest || *newest > now_nanos || now_nanos - *newest < settle_nanos) continue;
        Unrecorded found{&folder, std::nullopt};
        if (listed) found.crash_time = crash_time_of(folder.path);
        unrecorded.push_back(found);
    }

    std::vector<std::string> fresh;
    std::lock_guard guard(crash_state_lock());
    // Loaded again because another caller may have saved a list since the first look; deciding on
    // the older copy would overwrite that caller's records.
    std::optional<State> state = load_crash_state();
    const bool existed = state.has_value();
    // A missing list is saved even when there is nothing to record, because its start time is what
    // later scans compare against.
    bool changed = !existed;
    if (!state) state = State{now, {}};
    for (const Unrecorded& found : unrecorded) {
        const std::string& id = found.folder->name;
        // Catches ids another caller recorded meanwhile, and the second of two folders that share
        // an id.
        if (state->crashes.contains(id)) continue;
        Record record;
        record.status = CrashStatus::Old;
        if (existed) {
            // Read now only when another caller made the list after this one listed.
            const std::uint64_t crash_time =
                found.crash_time ? *found.crash_time : crash_time_of(found.folder->path);
            // With since at 1000, a crash at 1000 is new and one at 999 is old.
            if (crash_time >= state->since) {
                record.status = CrashStatus::New;
                fresh.push_back(id);
            }
        }
        state->crashes.emplace(id, std::move(record));
        changed = true;
    }
    if (changed) {
        // A failed save is only printed; the ids found are still returned to the caller.
        if (auto saved = save_crash_state(*state); !saved) {
            fmt::print(stderr, "crash reports: {}\n", saved.error());
        }
    }
    return fresh;
}

}  // namespace talvorn::crash
