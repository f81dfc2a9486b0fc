#include "talvorn/game/runtime_install.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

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

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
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

// What the install does with one archive entry: nothing, keep the existing config file, stage it
// (the first entry of its name), or hash it to compare with the staged one (a later entry of the
// same name).
enum class EntryAction { skip, keep, extract, repeat };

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
                                                    const std::set<std::string>& config_paths,
                                                    const std::map<std::string, Listing>& listed) {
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
        if (config_paths.count(name) != 0 && entry_exists(binaries / name)) {
            plan.kept.push_back(name);
            plan.actions.push_back(EntryAction::keep);
            continue;
        }
        auto listing = listed.find(name);
        if (listing == listed.end()) {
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

http::Request get(std::string url) {
    http::Request request;
    request.url = std::move(url);
    return request;
}

float extract_percent(std::size_t i, std::size_t n) {
    return 62.0f + 25.0f * static_cast<float>(i) / static_cast<float>(n);
}

float check_percent(std::size_t k, std::size_t m) {
    return 88.0f + 10.0f * static_cast<float>(k) / static_cast<float>(m);
}

bool reads_data(EntryAction action) {
    return action == EntryAction::extract || action == EntryAction::repeat;
}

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
    auto found = find_binaries_dir(search);
    if (!found) {
        return fail(
            "Game not found. Install Halo Campaign Evolved (Steam or the Xbox app) first, or set "
            "its folder in Settings.");
    }
    const fs::path binaries = *found;
    if (!is_folder(binaries)) {
        return fail(fmt::format(
            "Game binaries directory not found: {}. Expected a Win64 (Steam) or WinGDK (Xbox app) "
            "folder under Duvivorar\\Binaries. Launch the game once so the store finishes "
            "installing it, then try again.",
            path_text(binaries)));
    }
    if (auto recovered = detail::recover_placement(binaries); !recovered) {
        return fail("The interrupted runtime install could not be finished: " + recovered.error());
    }
    auto at_placement = [&](PlacementPoint point, std::size_t index) {
        if (hooks.at_placement) hooks.at_placement(point, index);
    };
    auto emit = [&](std::string_view stage, std::string_view message, float percent) {
        emit_install_progress(app, stage, message, percent);
    };

    emit("downloading", "Fetching runtime manifest...", 0);
    http::ClientOptions options;
    options.wait_timeout = install_wait;
    auto client = http::Client::create(options);
    if (!client) return fail("HTTP client error: " + client.error());
    const std::string root = runtime_root(server);

    // The manifest's exact bytes: the signature is checked over them before they are parsed.
    auto manifest_response = client->send(get(root + "/manifest.json"));
    if (!manifest_response)
        return fail("Failed to fetch manifest: " + manifest_response.error().text);
    if (manifest_response->status() < 200 || manifest_response->status() > 299) {
        return fail("Manifest download failed with status: " +
                    http_status_text(manifest_response->status()));
    }
    auto manifest_bytes = manifest_response->read_all(max_runtime_manifest);
    if (!manifest_bytes) return fail("Failed to read manifest: " + manifest_bytes.error().text);

    emit("downloading", "Verifying manifest signature...", 3);
    auto signature_response = client->send(get(root + "/manifest.json.sig"));
    if (!signature_response) {
        return fail("Failed to fetch manifest signature: " + signature_response.error().text);
    }
    if (signature_response->status() < 200 || signature_response->status() > 299) {
        return fail(fmt::format(
            "The runtime manifest has no signature ({}). Refusing to install: this bundle injects "
            "a DLL into the game process.",
            http_status_text(signature_response->status())));
    }
    auto signature_text = signature_response->read_all(max_signature_file);
    if (!signature_text) {
        return fail("Failed to read manifest signature: " + signature_text.error().text);
    }
    auto verified = hub::verify_detached_signature(bytes_of(*manifest_bytes), *signature_text,
                                                   server.release_key);
    if (!verified) return fail(verified.error());
    if (!*verified) {
        return fail(
            "The runtime manifest signature does not verify against this launcher's key. "
            "Refusing to install anything from it.");
    }
    auto parsed = json::read_text<ModpackManifest>(*manifest_bytes);
    if (!parsed) return fail("Failed to parse manifest: " + parsed.error().to_string());
    const ModpackManifest manifest = std::move(*parsed);

    emit("downloading", "Downloading runtime...", 5);
    BodyBytes archive;
    {
        auto response = client->send(get(root + "/runtime.zip"));
        if (!response) return fail("Failed to download runtime: " + response.error().text);
        if (response->status() < 200 || response->status() > 299) {
            return fail("Runtime download failed with status: " +
                        http_status_text(response->status()));
        }
        const auto declared = response->content_length();
        auto body = read_body_with_progress(*response, declared, declared.value_or(0), app,
                                            max_runtime_archive);
        if (!body) return fail("Download read error: " + body.error().text);
        archive = std::move(*body);
    }

    emit("downloading", "Download complete.", 60);
    emit("extracting", "Extracting runtime...", 62);

    // The manifest bounds what the archive may make the install read and write: each member by
    // the size given for its path, all of them together by the manifest's total.
    std::set<std::string> config_paths;
    std::map<std::string, Listing> listed;
    std::uint64_t budget = 0;
    for (const auto& file : manifest.files) {
        if (file.config) config_paths.insert(file.path);
        Listing& listing = listed[file.path];
        listing.sha256.push_back(file.sha256);
        listing.cap = std::max(listing.cap, std::min(file.size, max_runtime_member));
        budget += std::min(file.size, max_runtime_member);
    }

    auto zip_reader = zip::Reader::open(archive);
    if (!zip_reader) return fail("Failed to open zip: " + zip_reader.error());
    const auto& entries = zip_reader->entries();
    const std::size_t n = entries.size();
    auto plan = plan_archive(entries, binaries, config_paths, listed);
    if (!plan) return fail(plan.error());

    auto staging = detail::StagingFolder::create(binaries);
    if (!staging) {
        return fail(
            fmt::format("Failed to create directory {}: {}", path_text(binaries), staging.error()));
    }

    // Results come back out of order; reports go out in archive order, on this thread.
    struct Staged {
        bool done = false;
        std::string sha256;
        std::uint64_t size = 0;
    };
    std::vector<Staged> staged(n);
    std::optional<std::pair<std::size_t, std::string>> failure;
    auto note_failure = [&](std::size_t index, std::string text) {
        if (!failure || index < failure->first) failure.emplace(index, std::move(text));
    };
    std::size_t next_report = 0;
    auto report_ready = [&] {
        while (next_report < n &&
               (!reads_data(plan->actions[next_report]) || staged[next_report].done)) {
            if (failure && next_report >= failure->first) return;
            const std::size_t i = next_report++;
            if (!reads_data(plan->actions[i])) continue;
            if (plan->actions[i] == EntryAction::extract) transfer_add_written(staged[i].size);
            emit("extracting", "Extracting: " + shown(entries[i].name), extract_percent(i, n));
        }
    };
    auto on_done = [&](detail::StageResult result) {
        const std::size_t i = result.index;
        const std::string& name = entries[i].name;
        if (result.error) {
            note_failure(i, fmt::format("Failed to write {}: {}",
                                        detail::target_text(binaries, name), *result.error));
            return;
        }
        const auto& hashes = listed.at(name).sha256;
        if (std::find(hashes.begin(), hashes.end(), result.sha256) == hashes.end()) {
            note_failure(i, fmt::format("{} in the runtime archive does not match its signed "
                                        "manifest. Refusing to install.",
                                        shown(name)));
            return;
        }
        staged[i] = {true, std::move(result.sha256), result.size};
        report_ready();
    };

    {
        detail::StagingPool pool(detail::staging_workers(), max_staging_in_flight);
        std::uint64_t read_total = 0;
        std::set<fs::path> staging_folders;
        for (std::size_t i = 0; i < n && !failure; ++i) {
            const EntryAction action = plan->actions[i];
            const std::string& name = entries[i].name;
            if (!reads_data(action)) {
                // Skipped and kept members are not decoded: only their headers are checked.
                auto passed = zip_reader->skip();
                if (!passed || !*passed) {
                    note_failure(i, "Zip entry error: " + (passed ? std::string("the archive ended "
                                                                                "early")
                                                                  : passed.error()));
                    break;
                }
                report_ready();
                continue;
            }
            fs::path file;
            if (action == EntryAction::extract) {
                file = staging->files() / name;
                auto made = staging_folders.insert(file.parent_path()).second
                                ? files::create_dirs(file.parent_path())
                                : tl::expected<void, std::string>{};
                if (!made) {
                    note_failure(i, fmt::format("Failed to write {}: {}",
                                                detail::target_text(binaries, name), made.error()));
                    break;
                }
            }
            const std::uint64_t cap = listed.at(name).cap;
            std::uint64_t produced = 0;
            std::optional<std::string> refusal;
            pool.begin(i, std::move(file), on_done);
            auto read = zip_reader->next_to(
                cap, [&](std::span<const std::uint8_t> piece) -> tl::expected<void, std::string> {
                    produced += piece.size();
                    read_total += piece.size();
                    if (produced > cap) refusal = refusal_of_size(name);
                    if (!refusal && read_total > budget) {
                        refusal =
                            "The runtime archive holds more bytes than its signed manifest "
                            "lists. Refusing to install.";
                    }
                    if (refusal) return tl::make_unexpected(*refusal);
                    pool.add(piece, on_done);
                    return {};
                });
            if (!read || !*read) {
                pool.end(true);
                if (refusal) {
                    note_failure(i, *refusal);
                } else if (!read && zip_reader->failed_opening()) {
                    // The member could not be opened (its header, method or type).
                    note_failure(i, "Zip entry error: " + read.error());
                } else {
                    std::string text = read ? std::string("the archive ended early") : read.error();
                    note_failure(i, fmt::format("Failed to write {}: {}",
                                                detail::target_text(binaries, name), text));
                }
                break;
            }
            pool.end();
        }
        pool.drain(on_done);
    }
    if (failure) return fail(std::move(failure->second));
    report_ready();
    // A name given twice is staged once; every later copy must hold the same bytes.
    for (std::size_t i = 0; i < n; ++i) {
        if (plan->actions[i] != EntryAction::repeat) continue;
        const std::string& name = entries[i].name;
        if (staged[i].sha256 != staged[plan->first.at(name)].sha256) {
            return fail(fmt::format(
                "{} in the runtime archive does not match its signed manifest. Refusing to "
                "install.",
                shown(name)));
        }
    }
    // The archive is no longer needed; the placed files are.
    BodyBytes().swap(archive);

    emit("extracting", "Extraction complete.", 87);
    emit("verifying", "Verifying file integrity...", 88);

    // Nothing is placed unless every target can take its file without a link on its way.
    std::vector<std::string> names;
    names.reserve(plan->staged_order.size());
    for (std::size_t i : plan->staged_order)
        names.push_back(entries[i].name);
    if (auto checked = detail::check_targets(binaries, names); !checked) {
        return fail(checked.error());
    }
    auto record = json::to_pretty(manifest);
    if (!record) return fail(record.error().to_string());
    if (auto saved = files::write_atomic(staging->record(), *record); !saved) {
        return fail(
            fmt::format("Failed to write {}: {}", path_text(staging->record()), saved.error()));
    }
    at_placement(PlacementPoint::staged, names.size());

    {
        // From the journal on, the staging folder holds exactly the files not yet placed: an
        // interruption is finished from it by the next start or install.
        std::lock_guard placing(detail::placement_mutex());
        const detail::PlacementJournal journal{manifest.version, path_text(binaries),
                                               staging->path().filename().native()};
        if (auto written = detail::write_journal(journal); !written) {
            return fail(written.error());
        }
        staging->keep();
        std::set<fs::path> made;
        for (std::size_t k = 0; k < names.size(); ++k) {
            at_placement(PlacementPoint::placing, k);
            auto placed =
                detail::place_staged(staging->files() / names[k], binaries, names[k], &made);
            if (!placed) return fail(placed.error());
        }
        at_placement(PlacementPoint::placed, names.size());
    }

    // The check of the manifest's entries: placed files were hashed on the way in; files the
    // archive lacks are hashed where they lie.
    const std::set<std::string> kept(plan->kept.begin(), plan->kept.end());
    std::vector<std::string> warnings;
    const std::size_t m = manifest.files.size();
    for (std::size_t k = 0; k < m; ++k) {
        const ManifestFile& file = manifest.files[k];
        if (file.config && kept.count(file.path) != 0) continue;
        if (auto copy = plan->first.find(file.path); copy != plan->first.end()) {
            if (staged[copy->second].sha256 != file.sha256) warnings.push_back(file.path);
        } else if (!is_safe_relative_path(file.path) || file.path.back() == '/' ||
                   !entry_exists(binaries / file.path)) {
            warnings.push_back(fmt::format("{} (missing)", file.path));
        } else if (auto digest = sha256_file(binaries / file.path); !digest) {
            warnings.push_back(fmt::format("{} (read error)", file.path));
        } else if (*digest != file.sha256) {
            warnings.push_back(file.path);
        }
        emit("verifying", "Checking: " + shown(file.path), check_percent(k, m));
    }

    {
        std::lock_guard placing(detail::placement_mutex());
        auto saved = write_installed_manifest(manifest);
        if (!saved) return fail(saved.error());
        at_placement(PlacementPoint::recorded, names.size());
        if (auto removed = detail::remove_journal(); !removed) return fail(removed.error());
        std::error_code ignored;
        fs::remove_all(staging->path(), ignored);
    }

    emit("extracting", "Installing default mods...", 98);
    std::string note;
    if (hooks.install_default_code_mods) {
        auto installed = hooks.install_default_code_mods();
        if (!installed) {
            std::fprintf(stderr, "Default mods were not installed: %s\n",
                         installed.error().c_str());
            note = " Default mods could not be installed \u2014 add them from My Mods.";
        } else if (!installed->empty()) {
            note = fmt::format(" Installed {}.", fmt::join(*installed, ", "));
        }
    }

    std::string completion;
    if (!warnings.empty()) {
        completion = fmt::format("Installation complete with {} verification warning(s).{}",
                                 warnings.size(), note);
    } else if (plan->kept.size() == 1) {
        completion =
            fmt::format("Installation complete. Kept your {}.{}", shown(plan->kept[0]), note);
    } else if (plan->kept.size() >= 2) {
        completion = fmt::format("Installation complete. Kept your {} existing config files.{}",
                                 plan->kept.size(), note);
    } else {
        completion = "Installation complete! All files verified." + note;
    }
    emit("done", completion, 100);
    return {};
}

tl::expected<UpdateStatus, std::string> check_modpack_update(const ReleaseServer& server) {
    auto installed = read_installed_manifest();
    http::ClientOptions options;
    options.total_timeout = check_timeout;
    auto client = http::Client::create(options);
    if (!client) return fail("HTTP client error: " + client.error());
    auto response = client->send(get(runtime_root(server) + "/manifest.json"));
    if (!response) return fail("Cannot reach the release server: " + response.error().text);
    if (response->status() < 200 || response->status() > 299) {
        return fail("Manifest request returned " + http_status_text(response->status()));
    }
    auto body = response->read_all(max_runtime_manifest);
    if (!body) return fail("Cannot read the manifest: " + body.error().text);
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
