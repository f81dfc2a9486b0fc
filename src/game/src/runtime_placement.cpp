/*
 * Completes or abandons a runtime install that was cut short, and supplies the steps for moving
 * staged files into the binaries folder. A journal in the data folder names the binaries folder, a
 * staging folder inside it and a version; recovery reads it, checks the staged record, checks each
 * target, moves the files, saves the manifest and only then deletes the journal. That order lets a
 * killed run be repeated from whatever is still staged. Afterwards, recovery clears staging
 * folders that nobody holds and temporaries of dead processes. Threads of this process are
 * serialised by one mutex, other processes by a lock on each staging folder.
 */
#include "runtime_placement.hpp"

#include <charconv>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "runtime_staging.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/platform/file_lock.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::game::detail {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

constexpr const char* journal_file = "runtime_placement.json";
// Documents of the runtime whose killed writes leave "<name>.tmp<pid>-<n>" behind.
constexpr const char* written_documents[] = {"manifest.json", journal_file};

// The unexpected value converts to tl::expected of whatever value type the caller returns, so one
// helper serves both the void functions and finish_journal.
Fail fail(std::string text) {
    return tl::make_unexpected(std::move(text));
}

void line(const std::string& text) {
    std::fputs(("runtime: " + text + "\n").c_str(), stderr);
}

// The part of a name before its last "/", or empty.
std::string_view folder_of(std::string_view name) {
    // For "a/b/c.dll" this gives "a/b"; for "c.dll" it gives an empty view. The result points into
    // the caller's characters, so those must outlive it.
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

// A file directly in the binaries folder has an empty folder part; naming the binaries folder
// itself avoids a path ending in a bare slash in the message.
std::string folder_text(const fs::path& binaries, std::string_view folder) {
    return folder.empty() ? path_text(binaries) : target_text(binaries, folder);
}

// Dropping a journal is not a failure in itself: an error comes back only when the file could not
// be removed, and callers pass that on.
tl::expected<void, std::string> drop_journal(const std::string& why) {
    line("dropped the journal of an interrupted install: " + why);
    return remove_journal();
}

// Every regular file below the staged files' folder, as names below the binaries folder.
std::vector<std::string> staged_names(const fs::path& files) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so the second test is what keeps a link to a file out of
        // the list.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            names.push_back(it->path().lexically_relative(files).generic_string());
        }
    }
    return names;
}

// Finishes the placement the journal names. Answers the binaries folder it names, if any; an
// error only when placing or saving failed (the journal then stays for the next attempt).
tl::expected<std::optional<fs::path>, std::string> finish_journal() {
    auto text = files::read_text(data_file(journal_file));
    if (!text) {
        // No journal is the ordinary case: nothing was interrupted, and there is no folder to
        // report.
        if (text.error().not_found()) return std::nullopt;
        if (auto dropped = drop_journal(text.error().text); !dropped) return fail(dropped.error());
        return std::nullopt;
    }
    auto journal = json::read_text<PlacementJournal>(*text);
    if (!journal) {
        if (auto dropped = drop_journal(journal.error().to_string()); !dropped) {
            return fail(dropped.error());
        }
        return std::nullopt;
    }
    const fs::path binaries = journal->binaries;
    // Tested before the name is joined to the binaries path, because the resulting folder is later
    // deleted with everything in it.
    if (!is_plain_segment(journal->staging) || !journal->staging.starts_with(staging_prefix)) {
        if (auto dropped = drop_journal("it names no staging folder"); !dropped) {
            return fail(dropped.error());
        }
        return binaries;
    }
    std::error_code ec;
    const fs::path staging = binaries / journal->staging;
    // symlink_status does not follow links, so a link standing where the staging folder should be
    // counts as gone.
    if (!fs::is_directory(fs::symlink_status(staging, ec))) {
        if (auto dropped = drop_journal("its staging folder is gone"); !dropped) {
            return fail(dropped.error());
        }
        return binaries;
    }
    // Held: an install of another process is placing these files right now.
    auto held = platform::FileLock::try_acquire(staging_lock(staging));
    if (!held) return binaries;

    std::optional<ModpackManifest> record;
    if (auto saved = files::read_text(staging / "record.json")) {
        if (auto parsed = json::read_text<ModpackManifest>(*saved)) record = std::move(*parsed);
    }
    // An unreadable record, an unparsable one and one for another version all end here. Placing
    // files without a matching record would leave the saved manifest describing something else.
    if (!record || record->version != journal->version) {
        if (auto dropped = drop_journal("its staging folder holds no record of version " +
                                        text::escaped_name(journal->version));
            !dropped) {
            return fail(dropped.error());
        }
        return binaries;
    }

    const fs::path files = staging / "files";
    const std::vector<std::string> names = staged_names(files);
    // All targets are checked before the first move, so a refused one stops this attempt with
    // nothing moved. The journal stays, as it does for the failures below.
    if (auto checked = check_targets(binaries, names); !checked) return fail(checked.error());
    for (const std::string& name : names) {
        // Each success takes the file out of staging. If three of five files were moved before a
        // kill, the next attempt lists and places just the remaining two.
        if (auto placed = place_staged(files / name, binaries, name); !placed) {
            return fail(placed.error());
        }
    }
    // The manifest is saved while the journal still exists: a kill between the two steps leads to
    // another pass, not to placed files with an outdated manifest. Staging goes last, since a
    // leftover folder without a journal is merely stale.
    if (auto saved = write_installed_manifest(*record); !saved) return fail(saved.error());
    if (auto removed = remove_journal(); !removed) return fail(removed.error());
    fs::remove_all(staging, ec);
    line(fmt::format("finished the interrupted install of version {} ({} files placed)",
                     text::escaped_name(record->version), names.size()));
    return binaries;
}

// Removes the staging folders in `binaries` that no running install holds, but `keep`.
void remove_stale_staging(const fs::path& binaries, std::string_view keep) {
    std::error_code ec;
    // Paths are collected first and deleted afterwards, because whether a directory iterator
    // notices changes made during the walk is unspecified.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(binaries, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(staging_prefix) || name == keep) continue;
        if (!fs::is_directory(it->symlink_status(ec))) continue;
        stale.push_back(it->path());
    }
    for (const fs::path& folder : stale) {
        auto held = platform::FileLock::try_acquire(staging_lock(folder));
        // A lock that cannot be taken means the folder may be in use, so it is left for a later
        // sweep.
        if (!held) continue;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

// Removes the temporaries of record and journal writes whose process is gone.
void remove_stale_temporaries() {
    const fs::path folder = data_dir();
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        for (std::string_view document : written_documents) {
            const std::string stem = std::string(document) + ".tmp";
            if (!name.starts_with(stem)) continue;
            std::string_view rest = std::string_view(name).substr(stem.size());
            int pid = 0;
            auto [end_of_pid, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
            // For "manifest.json.tmp4321-7" the rest is "4321-7": pid becomes 4321 and the parse
            // stops at the dash. Names without a number or dash are left alone. Reading the stop
            // character is valid even at the end of the name, where it is the string's terminator.
            if (error != std::errc() || end_of_pid == rest.data() || *end_of_pid != '-') continue;
            if (!platform::process_exists(pid)) stale.push_back(it->path());
        }
    }
    for (const fs::path& file : stale) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

}  // namespace

std::mutex& placement_mutex() {
    // Created on first use, which the language makes thread-safe, and shared by all callers. It is
    // not recursive: a thread already holding it must not call discard_placement or
    // recover_placement.
    static std::mutex mutex;
    return mutex;
}

// The name is escaped for display, so the result belongs in messages; file operations here join
// the raw name to the folder instead.
std::string target_text(const fs::path& binaries, std::string_view name) {
    return path_text(binaries) + "/" + text::escaped_name(name);
}

tl::expected<void, std::string> check_targets(const fs::path& binaries,
                                              const std::vector<std::string>& names) {
    // Shared across all names, so a folder holding many files is examined once.
    std::set<std::string, std::less<>> checked;
    std::error_code ec;
    for (const std::string& name : names) {
        const std::string_view folder = folder_of(name);
        // Each folder on the way, from the top: a link is refused, a file is in the way.
        std::size_t end = 0;
        // For folder "a/b" the first pass ends at 1 and checks "a", the second ends at 3 and
        // checks "a/b". An empty folder skips the loop. Folders that do not exist yet pass, as
        // place_staged creates them.
        while (end < folder.size()) {
            end = folder.find('/', end + 1);
            if (end == std::string_view::npos) end = folder.size();
            const std::string_view prefix = folder.substr(0, end);
            if (!checked.insert(std::string(prefix)).second) continue;
            const fs::file_status status = fs::symlink_status(binaries / prefix, ec);
            if (fs::is_symlink(status)) {
                return fail(fmt::format(
                    "The game folder holds a symbolic link at {}. The runtime is never placed "
                    "through links. Refusing to install.",
                    target_text(binaries, prefix)));
            }
            if (fs::exists(status) && !fs::is_directory(status)) {
                return fail(fmt::format("Failed to create directory {}: {}",
                                        folder_text(binaries, folder), os_error_text(ENOTDIR)));
            }
        }
        // Only a real directory blocks the target. An existing file or link passes, because the
        // rename replaces that entry itself and does not follow it.
        if (fs::is_directory(fs::symlink_status(binaries / name, ec))) {
            return fail(fmt::format("Failed to create {}: {}", target_text(binaries, name),
                                    os_error_text(EISDIR)));
        }
    }
    return {};
}

tl::expected<void, std::string> place_staged(const fs::path& staged, const fs::path& binaries,
                                             std::string_view name, std::set<fs::path>* made) {
    const fs::path target = binaries / name;
    // `made` is an optional memory of folders already created, letting a caller placing many files
    // skip repeated calls. With null, the folder is ensured for every file.
    if (!made || made->count(target.parent_path()) == 0) {
        if (auto created = files::create_dirs(target.parent_path()); !created) {
            return fail(fmt::format("Failed to create directory {}: {}",
                                    folder_text(binaries, folder_of(name)), created.error()));
        }
        if (made) made->insert(target.parent_path());
    }
    std::error_code error;
    fs::rename(staged, target, error);
    if (error == std::errc::cross_device_link) {
        // A sub-folder on another file system: a copy beside the target, renamed over it, so the
        // target is the old file or the new one, never a part.
        fs::path copy = target;
        copy += ".talvorn-copy";
        error.clear();
        fs::copy_file(staged, copy, fs::copy_options::overwrite_existing, error);
        if (!error) fs::rename(copy, target, error);
        if (error) {
            std::error_code ignored;
            fs::remove(copy, ignored);
        } else {
            // A rename would have consumed the staged file; after a copy it must be removed
            // explicitly, so that both routes leave staging without it.
            fs::remove(staged, error);
        }
    }
    if (error) {
        return fail(fmt::format("Failed to create {}: {}", target_text(binaries, name),
                                os_error_text(error)));
    }
    return {};
}

tl::expected<void, std::string> write_journal(const PlacementJournal& journal) {
    // The data folder is ensured first, so the journal can be written even when nothing has been
    // stored there yet.
    auto dir = ensure_data_dir();
    if (!dir) return fail(dir.error());
    auto document = json::to_pretty(journal);
    if (!document) return fail(document.error().to_string());
    return files::write_atomic(*dir / journal_file, *document);
}

tl::expected<void, std::string> remove_journal() {
    std::error_code error;
    // Removing a file that is not there sets no error, so calling this without a journal succeeds.
    fs::remove(data_file(journal_file), error);
    if (error) return fail(os_error_text(error));
    return {};
}

void discard_placement() {
    std::lock_guard lock(placement_mutex());
    std::error_code error;
    // remove answers true only if a file was deleted, so nothing is printed when there was no
    // journal.
    if (fs::remove(data_file(journal_file), error)) {
        line("dropped the journal of an interrupted install: the runtime is removed");
    }
}

tl::expected<void, std::string> recover_placement(const std::optional<fs::path>& binaries) {
    std::lock_guard lock(placement_mutex());
    auto finished = finish_journal();
    // While a journal stays (its placement failed), its staging folder is not stale.
    std::string keep;
    std::optional<fs::path> journal_binaries;
    if (finished) {
        // On success this may still be empty, namely when there was no readable journal to name a
        // folder.
        journal_binaries = *finished;
    } else if (auto text = files::read_text(data_file(journal_file))) {
        if (auto journal = json::read_text<PlacementJournal>(*text)) {
            journal_binaries = fs::path(journal->binaries);
            keep = journal->staging;
        }
    }
    if (binaries) remove_stale_staging(*binaries, keep);
    // The journal may name a different folder from the one passed in, or none may have been
    // passed; the comparison avoids sweeping the same folder twice.
    if (journal_binaries && journal_binaries != binaries) {
        remove_stale_staging(*journal_binaries, keep);
    }
    remove_stale_temporaries();
    // Reported only after the sweeps, so a failed placement does not hold up the cleaning of
    // unrelated leftovers.
    if (!finished) return fail(finished.error());
    return {};
}

}  // namespace talvorn::game::detail
