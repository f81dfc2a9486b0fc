#include "talvorn/game/runtime_install.hpp"
#include "talvorn/encoding/bytes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "runtime_placement.hpp"
#include "runtime_staging.hpp"
#include "talvorn/build_config.hpp"
#include "talvorn/common/body_reader.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/install_progress.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/hub/signatures.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

constexpr std::chrono::seconds install_wait{120};
constexpr std::chrono::seconds check_timeout{30};
// Bytes of members handed to the staging workers and not yet written.
constexpr std::uint64_t max_staging_in_flight = 16ull << 20;
// No single runtime file is larger than this, whatever the manifest says.
constexpr std::uint64_t max_runtime_member = 1ull << 30;

Fail fail(std::string text) {
    return tl::make_unexpected(std::move(text));
}

// An archive or manifest name as messages show it: names are raw bytes from outside and may hold
// control characters or bytes that are not UTF-8.
std::string shown(std::string_view name) {
    return text::escaped_name(name);
}

std::string refusal_of_size(std::string_view name) {
    return fmt::format(
        "{} in the runtime archive is larger than its signed manifest lists. Refusing to install.",
        shown(name));
}

bool is_skipped_entry(std::string_view name) {
    return (!name.empty() && name.back() == '/') ||
           (name.size() >= 8 && name.substr(0, 8) == "__MACOSX");
}

// What the signed manifest says of one path: its digests (a path may be listed more than once)
// and the most bytes a member of that name may hold.
struct Listing {
    std::vector<std::string> sha256;
    std::uint64_t cap = 0;
};

// What the manifest lets the archive make the install read and write: each member by the size
// given for its path, all of them together by the manifest's total; and which paths are config
// files, kept when they exist.
struct ManifestBounds {
    std::set<std::string> config_paths;
    std::map<std::string, Listing> listed;
    std::uint64_t budget = 0;
};

ManifestBounds bounds_of(const ModpackManifest& manifest) {
    ManifestBounds bounds;
    for (const auto& file : manifest.files) {
        if (file.config) bounds.config_paths.insert(file.path);
        Listing& listing = bounds.listed[file.path];
        listing.sha256.push_back(file.sha256);
        listing.cap = std::max(listing.cap, std::min(file.size, max_runtime_member));
        bounds.budget += std::min(file.size, max_runtime_member);
    }
    return bounds;
}

// What the install does with one archive entry: nothing, keep the existing config file, stage it
// (the first entry of its name), or hash it to compare with the staged one (a later entry of the
// same name).
enum class EntryAction { skip, keep, extract, repeat };

bool reads_data(EntryAction action) {
    return action == EntryAction::extract || action == EntryAction::repeat;
}

struct ArchivePlan {
    std::vector<EntryAction> actions;
    std::vector<std::string> kept;
    // The entry staged for each name, in archive order of those entries.
    std::map<std::string, std::size_t> first;
    std::vector<std::size_t> staged_order;
};

// Judges every entry before anything is written: names that would leave the binaries folder,
// files the signed manifest does not list and members that declare more bytes than it gives for
// their path refuse the whole install.
tl::expected<ArchivePlan, std::string> plan_archive(const std::vector<zip::Entry>& entries,
                                                    const fs::path& binaries,
                                                    const ManifestBounds& bounds) {
    ArchivePlan plan;
    plan.actions.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::Entry& entry = entries[i];
        const std::string& name = entry.name;
        if (is_skipped_entry(name)) {
            plan.actions.push_back(EntryAction::skip);
            continue;
        }
        if (name.find("..") != std::string::npos) {
            return fail(fmt::format("Refusing to extract a path with '..': {}", shown(name)));
        }
        // Segment by segment: no empty, "." or absolute segment, no "\", ":" (drive names) or
        // NUL, so the file lands below the binaries folder.
        if (!is_safe_relative_path(name)) {
            return fail(fmt::format(
                "Refusing to extract an absolute path or one outside the game folder: {}",
                shown(name)));
        }
        if (entry.encrypted) {
            return fail(fmt::format(
                "Zip entry error: entry {}: encrypted entries are not supported", shown(name)));
        }
        if (bounds.config_paths.count(name) != 0 && entry_exists(binaries / name)) {
            plan.kept.push_back(name);
            plan.actions.push_back(EntryAction::keep);
            continue;
        }
        auto listing = bounds.listed.find(name);
        if (listing == bounds.listed.end()) {
            return fail(fmt::format(
                "The runtime archive holds {}, which its signed manifest does not list. Refusing "
                "to install.",
                shown(name)));
        }
        if (entry.size > listing->second.cap) return fail(refusal_of_size(name));
        if (plan.first.emplace(name, i).second) {
            plan.actions.push_back(EntryAction::extract);
            plan.staged_order.push_back(i);
        } else {
            plan.actions.push_back(EntryAction::repeat);
        }
    }
    return plan;
}

float extract_percent(std::size_t i, std::size_t n) {
    return 62.0f + 25.0f * static_cast<float>(i) / static_cast<float>(n);
}

float check_percent(std::size_t k, std::size_t m) {
    return 88.0f + 10.0f * static_cast<float>(k) / static_cast<float>(m);
}

void emit(AppHandle* app, std::string_view stage, std::string_view message, float percent) {
    emit_install_progress(app, stage, message, percent);
}

void at_placement(const InstallHooks& hooks, PlacementPoint point, std::size_t index) {
    if (hooks.at_placement) hooks.at_placement(point, index);
}

// ---- requests ---------------------------------------------------------------------------------

// What a failed request says at each of its steps: the request not sent or no response (the
// prefix of the client's text), a status outside 200-299 (the "{}" shows the status), the body
// not read (the prefix of the reading error's text).
struct RequestTexts {
    std::string_view not_sent;
    fmt::format_string<std::string> bad_status;
    std::string_view not_read;
};

// GETs `url` and reads the body of a 2xx response with `read` (a response to an expected body
// or `http::Error`); a failure at any step answers the matching text of `texts`.
template <class Read>
auto fetch(const http::Client& client, std::string url, const RequestTexts& texts, const Read& read)
    -> tl::expected<typename std::invoke_result_t<const Read&, http::Response&>::value_type,
                    std::string> {
    http::Request request;
    request.url = std::move(url);
    auto response = client.send(request);
    if (!response) return fail(fmt::format("{}{}", texts.not_sent, response.error().text));
    if (response->status() < 200 || response->status() > 299) {
        return fail(fmt::format(texts.bad_status, http_status_text(response->status())));
    }
    auto body = read(*response);
    if (!body) return fail(fmt::format("{}{}", texts.not_read, body.error().text));
    return std::move(*body);
}

// Reads a whole body of at most `max_size` bytes.
auto read_whole(std::uint64_t max_size) {
    return [max_size](http::Response& response) { return response.read_all(max_size); };
}

// ---- install stages ---------------------------------------------------------------------------

// The detected game's binaries folder, with an interrupted install into it finished.
tl::expected<fs::path, std::string> binaries_folder(const GameSearch& search) {
    auto found = find_binaries_dir(search);
    if (!found) {
        return fail(
            "Game not found. Install Halo Campaign Evolved (Steam or the Xbox app) first, or set "
            "its folder in Settings.");
    }
    if (!is_folder(*found)) {
        return fail(fmt::format(
            "Game binaries directory not found: {}. Expected a Win64 (Steam) or WinGDK (Xbox app) "
            "folder under Duvivorar\\Binaries. Launch the game once so the store finishes "
            "installing it, then try again.",
            path_text(*found)));
    }
    if (auto recovered = detail::recover_placement(*found); !recovered) {
        return fail("The interrupted runtime install could not be finished: " + recovered.error());
    }
    return *found;
}

// The manifest as served, checked against the release key over its exact bytes before it is
// parsed.
tl::expected<ModpackManifest, std::string> verified_manifest(std::string_view manifest_bytes,
                                                             std::string_view signature_text,
                                                             const std::string& release_key) {
    auto verified = hub::verify_detached_signature(bytes::as_bytes(manifest_bytes), signature_text,
                                                   release_key);
    if (!verified) return fail(verified.error());
    if (!*verified) {
        return fail(
            "The runtime manifest signature does not verify against this launcher's key. "
            "Refusing to install anything from it.");
    }
    auto parsed = json::read_text<ModpackManifest>(manifest_bytes);
    if (!parsed) return fail("Failed to parse manifest: " + parsed.error().to_string());
    return std::move(*parsed);
}

// What staging made of one entry that reads data: its digest and size once its worker is done.
struct Staged {
    bool done = false;
    std::string sha256;
    std::uint64_t size = 0;
};

// Streams the members the plan reads into the staging folder, hashed on the way by the staging
// pool: the members the plan stages are written under `files/`, later copies of a name only
// hashed. Results come back out of order; the extraction reports go out in archive order, on the
// install's thread. Every member stops at the size the manifest gives for its path and all of
// them together at the manifest's total. One use per object.
class ArchiveStaging {
  public:
    ArchiveStaging(zip::Reader& reader, const ArchivePlan& plan, const ManifestBounds& bounds,
                   const fs::path& binaries, const fs::path& files, AppHandle* app)
        : reader_(reader),
          entries_(reader.entries()),
          plan_(plan),
          bounds_(bounds),
          binaries_(binaries),
          files_(files),
          app_(app),
          staged_(entries_.size()) {}
    ArchiveStaging(const ArchiveStaging&) = delete;
    ArchiveStaging& operator=(const ArchiveStaging&) = delete;

    // What every entry gave, or the refusal of the earliest entry (in archive order) that
    // failed. All reports up to the last entry are sent on success.
    tl::expected<std::vector<Staged>, std::string> run() {
        {
            detail::StagingPool pool(detail::staging_workers(), max_staging_in_flight);
            for (std::size_t i = 0; i < entries_.size() && !failure_; ++i) {
                if (!stage_entry(i, pool)) break;
            }
            pool.drain(on_done_);
        }
        if (failure_) return fail(std::move(failure_->second));
        report_ready();
        return std::move(staged_);
    }

  private:
    // Keeps the refusal of the earliest entry.
    void note_failure(std::size_t index, std::string text) {
        if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(text));
    }

    // Reports every entry, in archive order, up to the first whose data is still in work or
    // that failed; a staged file also counts as written bytes of the transfer.
    void report_ready() {
        const std::size_t n = entries_.size();
        while (next_report_ < n &&
               (!reads_data(plan_.actions[next_report_]) || staged_[next_report_].done)) {
            if (failure_ && next_report_ >= failure_->first) return;
            const std::size_t i = next_report_++;
            if (!reads_data(plan_.actions[i])) continue;
            if (plan_.actions[i] == EntryAction::extract) transfer_add_written(staged_[i].size);
            emit(app_, "extracting", "Extracting: " + shown(entries_[i].name),
                 extract_percent(i, n));
        }
    }

    // Takes a worker's result: a write error, or a digest the manifest does not list for the
    // name, is the entry's refusal.
    void on_done(detail::StageResult result) {
        const std::size_t i = result.index;
        const std::string& name = entries_[i].name;
        if (result.error) {
            note_failure(i, fmt::format("Failed to write {}: {}",
                                        detail::target_text(binaries_, name), *result.error));
            return;
        }
        const auto& hashes = bounds_.listed.at(name).sha256;
        if (std::find(hashes.begin(), hashes.end(), result.sha256) == hashes.end()) {
            note_failure(i, fmt::format("{} in the runtime archive does not match its signed "
                                        "manifest. Refusing to install.",
                                        shown(name)));
            return;
        }
        staged_[i] = {true, std::move(result.sha256), result.size};
        report_ready();
    }

    // Passes over entry `i` or feeds its bytes to the pool; false (with the failure noted) when
    // the reading cannot go on.
    bool stage_entry(std::size_t i, detail::StagingPool& pool) {
        const EntryAction action = plan_.actions[i];
        const std::string& name = entries_[i].name;
        if (!reads_data(action)) {
            // Skipped and kept members are not decoded: only their headers are checked.
            auto passed = reader_.skip();
            if (!passed || !*passed) {
                note_failure(
                    i, "Zip entry error: " +
                           (passed ? std::string("the archive ended early") : passed.error()));
                return false;
            }
            report_ready();
            return true;
        }
        fs::path file;
        if (action == EntryAction::extract) {
            file = files_ / name;
            auto made = made_folders_.insert(file.parent_path()).second
                            ? files::create_dirs(file.parent_path())
                            : tl::expected<void, std::string>{};
            if (!made) {
                note_failure(i, fmt::format("Failed to write {}: {}",
                                            detail::target_text(binaries_, name), made.error()));
                return false;
            }
        }
        const std::uint64_t cap = bounds_.listed.at(name).cap;
        std::uint64_t produced = 0;
        std::optional<std::string> refusal;
        pool.begin(i, std::move(file), on_done_);
        auto read = reader_.next_to(
            cap, [&](std::span<const std::uint8_t> piece) -> tl::expected<void, std::string> {
                produced += piece.size();
                read_total_ += piece.size();
                if (produced > cap) refusal = refusal_of_size(name);
                if (!refusal && read_total_ > bounds_.budget) {
                    refusal =
                        "The runtime archive holds more bytes than its signed manifest "
                        "lists. Refusing to install.";
                }
                if (refusal) return tl::make_unexpected(*refusal);
                pool.add(piece, on_done_);
                return {};
            });
        if (!read || !*read) {
            pool.end(true);
            if (refusal) {
                note_failure(i, *refusal);
            } else if (!read && reader_.failed_opening()) {
                // The member could not be opened (its header, method or type).
                note_failure(i, "Zip entry error: " + read.error());
            } else {
                std::string text = read ? std::string("the archive ended early") : read.error();
                note_failure(i, fmt::format("Failed to write {}: {}",
                                            detail::target_text(binaries_, name), text));
            }
            return false;
        }
        pool.end();
        return true;
    }

    zip::Reader& reader_;
    const std::vector<zip::Entry>& entries_;
    const ArchivePlan& plan_;
    const ManifestBounds& bounds_;
    const fs::path& binaries_;
    const fs::path files_;
    AppHandle* const app_;
    const detail::StagingPool::OnDone on_done_ = [this](detail::StageResult result) {
        on_done(std::move(result));
    };
    std::vector<Staged> staged_;
    std::optional<std::pair<std::size_t, std::string>> failure_;
    std::size_t next_report_ = 0;
    std::uint64_t read_total_ = 0;
    std::set<fs::path> made_folders_;
};

// A name given twice is staged once; every later copy must hold the same bytes.
tl::expected<void, std::string> check_repeats(const std::vector<zip::Entry>& entries,
                                              const ArchivePlan& plan,
                                              const std::vector<Staged>& staged) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (plan.actions[i] != EntryAction::repeat) continue;
        const std::string& name = entries[i].name;
        if (staged[i].sha256 != staged[plan.first.at(name)].sha256) {
            return fail(fmt::format(
                "{} in the runtime archive does not match its signed manifest. Refusing to "
                "install.",
                shown(name)));
        }
    }
    return {};
}

// Nothing is placed unless every target can take its file without a link on its way; the
// record then waits in the staging folder beside the files.
tl::expected<void, std::string> prepare_placement(const fs::path& binaries,
                                                  const std::vector<std::string>& names,
                                                  const ModpackManifest& manifest,
                                                  const detail::StagingFolder& staging) {
    if (auto checked = detail::check_targets(binaries, names); !checked) {
        return fail(checked.error());
    }
    auto record = json::to_pretty(manifest);
    if (!record) return fail(record.error().to_string());
    if (auto saved = files::write_atomic(staging.record(), *record); !saved) {
        return fail(
            fmt::format("Failed to write {}: {}", path_text(staging.record()), saved.error()));
    }
    return {};
}

// Places the staged files under the journal: from the journal on, the staging folder holds
// exactly the files not yet placed, so an interruption is finished from it by the next start or
// install.
tl::expected<void, std::string> place_files(const fs::path& binaries,
                                            const std::vector<std::string>& names,
                                            const std::string& version,
                                            detail::StagingFolder& staging,
                                            const InstallHooks& hooks) {
    std::lock_guard placing(detail::placement_mutex());
    const detail::PlacementJournal journal{version, path_text(binaries),
                                           staging.path().filename().native()};
    if (auto written = detail::write_journal(journal); !written) return fail(written.error());
    staging.keep();
    std::set<fs::path> made;
    for (std::size_t k = 0; k < names.size(); ++k) {
        at_placement(hooks, PlacementPoint::placing, k);
        auto placed = detail::place_staged(staging.files() / names[k], binaries, names[k], &made);
        if (!placed) return fail(placed.error());
    }
    at_placement(hooks, PlacementPoint::placed, names.size());
    return {};
}

// The check of the manifest's entries, with a report for each one checked: placed files were
// hashed on the way in; files the archive lacks are hashed where they lie. Answers the warnings.
std::vector<std::string> check_files(const ModpackManifest& manifest, const ArchivePlan& plan,
                                     const std::vector<Staged>& staged, const fs::path& binaries,
                                     AppHandle* app) {
    const std::set<std::string> kept(plan.kept.begin(), plan.kept.end());
    std::vector<std::string> warnings;
    const std::size_t m = manifest.files.size();
    for (std::size_t k = 0; k < m; ++k) {
        const ManifestFile& file = manifest.files[k];
        if (file.config && kept.count(file.path) != 0) continue;
        if (auto copy = plan.first.find(file.path); copy != plan.first.end()) {
            if (staged[copy->second].sha256 != file.sha256) warnings.push_back(file.path);
        } else if (!is_safe_relative_path(file.path) || file.path.back() == '/' ||
                   !entry_exists(binaries / file.path)) {
            warnings.push_back(fmt::format("{} (missing)", file.path));
        } else if (auto digest = sha256_file(binaries / file.path); !digest) {
            warnings.push_back(fmt::format("{} (read error)", file.path));
        } else if (*digest != file.sha256) {
            warnings.push_back(file.path);
        }
        emit(app, "verifying", "Checking: " + shown(file.path), check_percent(k, m));
    }
    return warnings;
}

// Saves the installed-runtime record, then ends the journal and removes the staging folder.
tl::expected<void, std::string> record_install(const ModpackManifest& manifest,
                                               const detail::StagingFolder& staging,
                                               const InstallHooks& hooks, std::size_t placed) {
    std::lock_guard placing(detail::placement_mutex());
    auto saved = write_installed_manifest(manifest);
    if (!saved) return fail(saved.error());
    at_placement(hooks, PlacementPoint::recorded, placed);
    if (auto removed = detail::remove_journal(); !removed) return fail(removed.error());
    std::error_code ignored;
    fs::remove_all(staging.path(), ignored);
    return {};
}

// Installs the default code mods and answers the note the completion text ends with; their
// failure never fails the install.
std::string install_default_mods(const InstallHooks& hooks) {
    if (!hooks.install_default_code_mods) return {};
    auto installed = hooks.install_default_code_mods();
    if (!installed) {
        std::fprintf(stderr, "Default mods were not installed: %s\n", installed.error().c_str());
        return " Default mods could not be installed \u2014 add them from My Mods.";
    }
    if (installed->empty()) return {};
    return fmt::format(" Installed {}.", fmt::join(*installed, ", "));
}

// The text of the last report: warnings first, then the config files kept.
std::string completion_text(std::size_t warnings, const std::vector<std::string>& kept,
                            const std::string& note) {
    if (warnings != 0) {
        return fmt::format("Installation complete with {} verification warning(s).{}", warnings,
                           note);
    }
    if (kept.size() == 1) {
        return fmt::format("Installation complete. Kept your {}.{}", shown(kept[0]), note);
    }
    if (kept.size() >= 2) {
        return fmt::format("Installation complete. Kept your {} existing config files.{}",
                           kept.size(), note);
    }
    return "Installation complete! All files verified." + note;
}

constexpr RequestTexts manifest_request{
    .not_sent = "Failed to fetch manifest: ",
    .bad_status = "Manifest download failed with status: {}",
    .not_read = "Failed to read manifest: ",
};
constexpr RequestTexts signature_request{
    .not_sent = "Failed to fetch manifest signature: ",
    .bad_status =
        "The runtime manifest has no signature ({}). Refusing to install: this bundle "
        "injects a DLL into the game process.",
    .not_read = "Failed to read manifest signature: ",
};
constexpr RequestTexts archive_request{
    .not_sent = "Failed to download runtime: ",
    .bad_status = "Runtime download failed with status: {}",
    .not_read = "Download read error: ",
};
constexpr RequestTexts update_check_request{
    .not_sent = "Cannot reach the release server: ",
    .bad_status = "Manifest request returned {}",
    .not_read = "Cannot read the manifest: ",
};

}  // namespace

ReleaseServer default_release_server() {
    return {talvorn::build::release_root, talvorn::build::release_pubkey};
}

std::string runtime_root(const ReleaseServer& server) {
    return server.root + "/runtime/latest";
}

tl::expected<void, std::string> recover_runtime_install(const GameSearch& search) {
    std::optional<fs::path> binaries = find_binaries_dir(search);
    if (binaries && !is_folder(*binaries)) binaries.reset();
    return detail::recover_placement(binaries);
}

tl::expected<void, std::string> install_modpack(AppHandle* app, const InstallHooks& hooks,
                                                const ReleaseServer& server,
                                                const GameSearch& search) {
    // No event goes out before the game is found.
    auto found = binaries_folder(search);
    if (!found) return fail(found.error());
    const fs::path binaries = std::move(*found);

    // The signed manifest: its exact bytes, then its signature, then the check and the parse.
    emit(app, "downloading", "Fetching runtime manifest...", 0);
    http::ClientOptions options;
    options.wait_timeout = install_wait;
    auto client = http::Client::create(options);
    if (!client) return fail("HTTP client error: " + client.error());
    const std::string root = runtime_root(server);
    auto manifest_bytes =
        fetch(*client, root + "/manifest.json", manifest_request, read_whole(max_runtime_manifest));
    if (!manifest_bytes) return fail(manifest_bytes.error());
    emit(app, "downloading", "Verifying manifest signature...", 3);
    auto signature = fetch(*client, root + "/manifest.json.sig", signature_request,
                           read_whole(max_signature_file));
    if (!signature) return fail(signature.error());
    auto verified = verified_manifest(*manifest_bytes, *signature, server.release_key);
    if (!verified) return fail(verified.error());
    const ModpackManifest manifest = std::move(*verified);

    // The archive, read whole with download progress.
    emit(app, "downloading", "Downloading runtime...", 5);
    auto archive =
        fetch(*client, root + "/runtime.zip", archive_request, [app](http::Response& response) {
            const auto declared = response.content_length();
            return read_body_with_progress(response, declared, declared.value_or(0), app,
                                           max_runtime_archive);
        });
    if (!archive) return fail(archive.error());
    emit(app, "downloading", "Download complete.", 60);

    // Its members judged, then staged and verified; nothing is placed yet.
    emit(app, "extracting", "Extracting runtime...", 62);
    const ManifestBounds bounds = bounds_of(manifest);
    auto zip_reader = zip::Reader::open(*archive);
    if (!zip_reader) return fail("Failed to open zip: " + zip_reader.error());
    const auto& entries = zip_reader->entries();
    auto plan = plan_archive(entries, binaries, bounds);
    if (!plan) return fail(plan.error());
    auto staging = detail::StagingFolder::create(binaries);
    if (!staging) {
        return fail(
            fmt::format("Failed to create directory {}: {}", path_text(binaries), staging.error()));
    }
    auto staged = ArchiveStaging(*zip_reader, *plan, bounds, binaries, staging->files(), app).run();
    if (!staged) return fail(staged.error());
    if (auto same = check_repeats(entries, *plan, *staged); !same) return fail(same.error());
    // The archive is no longer needed; the placed files are.
    BodyBytes().swap(*archive);
    emit(app, "extracting", "Extraction complete.", 87);

    // Placement, under the journal.
    emit(app, "verifying", "Verifying file integrity...", 88);
    std::vector<std::string> names;
    names.reserve(plan->staged_order.size());
    for (std::size_t i : plan->staged_order)
        names.push_back(entries[i].name);
    if (auto ready = prepare_placement(binaries, names, manifest, *staging); !ready) {
        return fail(ready.error());
    }
    at_placement(hooks, PlacementPoint::staged, names.size());
    if (auto placed = place_files(binaries, names, manifest.version, *staging, hooks); !placed) {
        return fail(placed.error());
    }

    // The check of every manifest entry, the record, the default mods.
    const std::vector<std::string> warnings = check_files(manifest, *plan, *staged, binaries, app);
    if (auto recorded = record_install(manifest, *staging, hooks, names.size()); !recorded) {
        return fail(recorded.error());
    }
    emit(app, "extracting", "Installing default mods...", 98);
    const std::string note = install_default_mods(hooks);
    emit(app, "done", completion_text(warnings.size(), plan->kept, note), 100);
    return {};
}

tl::expected<UpdateStatus, std::string> check_modpack_update(const ReleaseServer& server) {
    auto installed = read_installed_manifest();
    http::ClientOptions options;
    options.total_timeout = check_timeout;
    auto client = http::Client::create(options);
    if (!client) return fail("HTTP client error: " + client.error());
    auto body = fetch(*client, runtime_root(server) + "/manifest.json", update_check_request,
                      read_whole(max_runtime_manifest));
    if (!body) return fail(body.error());
    auto served = json::read_text<ModpackManifest>(*body);
    if (!served) return fail("Cannot read the manifest: " + served.error().to_string());

    UpdateStatus status;
    if (installed) status.installed_version = installed->version;
    status.latest_version = served->version;
    status.latest_ue4ss_version = served->ue4ss_version;
    status.update_available = !installed || installed->version != served->version;
    status.file_count = served->files.size();
    return status;
}

}  // namespace talvorn::game
