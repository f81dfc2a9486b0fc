#include "talvorn/hub/hub_install.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "mirror_journal.hpp"
#include "talvorn/common/body_reader.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/json/node.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/hub/author_statement.hpp"
#include "talvorn/hub/hub_auth.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/paks_mirror.hpp"
#include "talvorn/hub/releases.hpp"
#include "talvorn/hub/verify_stamps.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text value of a key of the mod document; any other value, or no such key, is none. A key
// given twice counts with its last value, as in a JSON object model.
std::optional<std::string> text_key(const json::Node& root, std::string_view key) {
    if (root.kind != json::Node::Kind::Object) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& member : root.members) {
        if (member.key != key) continue;
        if (member.value.kind == json::Node::Kind::String) {
            found = member.value.text;
        } else {
            found.reset();
        }
    }
    return found;
}

struct ModDocument {
    std::string name;
    std::string type;
    std::optional<std::string> summary;
    std::optional<std::string> author;
    std::optional<std::string> category;
};

ModDocument read_mod_document(const json::Node& root, std::string_view slug) {
    ModDocument doc;
    doc.name = text_key(root, "name").value_or(std::string(slug));
    doc.type = text_key(root, "type").value_or("content");
    doc.summary = text_key(root, "summary");
    doc.author = text_key(root, "author");
    doc.category = text_key(root, "category");
    return doc;
}

// The cache name ("{stem}.{utoc|ucas}") of a member that is a container file: under
// "content/", a file name whose last full stop splits it into a non-empty stem without "\" or ":"
// and the extension utoc or ucas. The name must also be one plain path segment, so nothing is
// ever written outside the release's folder.
std::optional<std::string> container_cache_name(std::string_view member, bool& is_utoc) {
    if (member.size() < 8 || !member.starts_with("content/")) return std::nullopt;
    const std::string_view file = member.substr(member.rfind('/') + 1);
    const auto dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view stem = file.substr(0, dot);
    const std::string_view extension = file.substr(dot + 1);
    if (stem.find_first_of("\\:") != std::string_view::npos) return std::nullopt;
    if (extension != "utoc" && extension != "ucas") return std::nullopt;
    if (!is_plain_segment(file)) return std::nullopt;
    is_utoc = extension == "utoc";
    return std::string(file);
}

// Removes a release's cache folder with everything in it, ignoring failures. The folder is
// named only through `release_cache_dir`, and the removal never follows a symbolic link (a link
// in place of the folder, or inside it, is removed itself).
void remove_release_cache(std::string_view release_id) {
    auto folder = release_cache_dir(release_id);
    if (!folder) return;
    std::error_code error;
    fs::remove_all(*folder, error);
}

// The sibling an install writes a release's files into before they take the release's folder.
// Its name holds a ":", which no release id may hold, so it is never another release's folder.
fs::path staging_dir_of(const fs::path& cache_dir) {
    fs::path staging = cache_dir;
    staging += ":new";
    return staging;
}

// Removes the staging folder, with everything in it, when the install ends in any way.
struct StagingRemoval {
    explicit StagingRemoval(fs::path staged) : folder(std::move(staged)) {}
    fs::path folder;
    StagingRemoval(const StagingRemoval&) = delete;
    StagingRemoval& operator=(const StagingRemoval&) = delete;
    ~StagingRemoval() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

std::string fingerprint_head(const std::string& fingerprint) {
    return std::string(text::first_scalars(fingerprint, 16));
}

std::string map_code_taken(const HubState& state, std::string_view slug, std::string_view code) {
    for (const auto& record : state.installed) {
        if (record.slug != slug && record.map_code && *record.map_code == code) {
            return fmt::format("{} already uses the map code {}. Uninstall it first.", record.name,
                               code);
        }
    }
    return {};
}

// Two mods that list one release would share its cache folder, and removing one would delete
// the other's files: a release recorded under another slug refuses the install.
std::string release_taken(const HubState& state, std::string_view slug,
                          std::string_view release_id) {
    for (const auto& record : state.installed) {
        if (record.slug != slug && record.release_id == release_id) {
            return fmt::format(
                "The release {} of {} is already installed as {}; the hub lists it under both "
                "mods. Refusing to install.",
                release_id, slug, record.slug);
        }
    }
    return {};
}

// Whether an installed mod meets a dependency: all of its cached files there and a version in
// the range.
bool dependency_satisfied(const HubState& state, std::string_view dep_slug,
                          const std::optional<std::string>& range) {
    return std::any_of(state.installed.begin(), state.installed.end(), [&](const auto& record) {
        return record.slug == dep_slug && cached_files_present(record) &&
               missing_map_files(record).empty() &&
               version_satisfies(record.version,
                                 range ? std::optional<std::string_view>(*range) : std::nullopt);
    });
}

// GETs the archive with the stored sign-in key, if any, as the bearer token, and reads its body
// whole, reporting progress to the thread's transfer record and to the observer.
tl::expected<BodyBytes, std::string> download_archive(const http::Client& client,
                                                      const std::string& url,
                                                      const DownloadObserver* observer,
                                                      const HubInstallSources& sources) {
    http::Request request;
    request.url = url;
    if (auto auth = hub_auth_status(sources.key_stores)) request.bearer_token = auth->key;
    auto response = client.send(request);
    if (!response) return Fail(http::to_string(response.error()));
    if (response->status() < 200 || response->status() > 299) {
        return Fail(fmt::format("Download failed: {}", http_status_text(response->status())));
    }
    auto body =
        observer
            ? read_body_with_callback(*response, response->content_length(), observer->on_progress,
                                      observer->expected_total, hub_archive_max_bytes)
            : read_body_with_transfer(*response, response->content_length(), hub_archive_max_bytes);
    if (!body) return Fail(http::to_string(body.error()));
    return std::move(*body);
}

}  // namespace

tl::expected<void, std::string> install_hub_mod(std::string_view slug,
                                                const std::optional<std::string>& release_id,
                                                std::uint64_t depth,
                                                const DownloadObserver* observer,
                                                const HubInstallSources& sources) {
    // The change lock is taken only where the cache is written, so a download never holds it;
    // an outer scope of the caller keeps it through the caller's mirror.
    HubChangeScope change(sources.change_wait);
    // What stopped changes left behind goes first; a dependency's install comes from this one.
    if (depth == 0) clear_stray_hub_files();

    // Release and download.
    auto client = hub_client();
    if (!client) return Fail(client.error());
    const std::string root = hub_base_url();

    auto mod_reply = hub_get_json(root + "/mods/" + hub_path_segment(slug));
    if (!mod_reply) return Fail(mod_reply.error());
    const ModDocument mod = read_mod_document((*mod_reply)->root, slug);
    if (mod.type != "content" && mod.type != "map") {
        return Fail(fmt::format(
            "{} is a {} mod \u2014 it executes code, so it installs from the signed set under "
            "Code mods, not from a hub archive.",
            mod.name, mod.type));
    }

    auto releases = fetch_releases(slug);
    if (!releases) return Fail(releases.error());
    std::optional<HubRelease> chosen;
    if (release_id) {
        auto it = std::find_if(releases->begin(), releases->end(),
                               [&](const HubRelease& r) { return r.id == *release_id; });
        if (it == releases->end()) return Fail("That release is not published");
        chosen = *it;
    } else {
        chosen = pick_latest_release(*releases);
        if (!chosen) return Fail("This mod has no published releases");
    }
    // The id names the release's cache folder; one that cannot ends the install before anything
    // is fetched or written.
    auto cache_dir = release_cache_dir(chosen->id);
    if (!cache_dir) return Fail(cache_dir.error());
    if (std::string taken = release_taken(hub_state(), slug, chosen->id); !taken.empty()) {
        return Fail(std::move(taken));
    }
    const std::string id_segment = hub_path_segment(chosen->id);

    auto status_reply = hub_get_json(root + "/releases/" + id_segment);
    if (!status_reply) return Fail(status_reply.error());
    auto status = json::read<HubReleaseStatus>(**status_reply);
    if (!status) return Fail(status.error().to_string());
    if (status->status != "published") {
        return Fail(fmt::format("Release is {}, not published", status->status));
    }
    if (!status->sha256) return Fail("Hub has no hash for this release");
    const std::string& hub_hash = *status->sha256;

    auto body = download_archive(*client, root + "/releases/" + id_segment + "/download", observer,
                                 sources);
    if (!body) return Fail(body.error());

    const std::string download_hash = sha256_hex(*body);
    if (download_hash != hub_hash) {
        return Fail(fmt::format("Hash mismatch: hub says {}, download is {}. Refusing to install.",
                                hub_hash, download_hash));
    }

    // The status's signature wins over the list's, even when empty; empty means unsigned.
    const std::optional<std::string>& signature =
        status->signature ? status->signature : chosen->signature;
    bool signature_verified = false;
    if (signature && !signature->empty()) {
        auto checked = verify_release_signature(
            std::span(reinterpret_cast<const std::uint8_t*>(hub_hash.data()), hub_hash.size()),
            *signature, sources.release_key);
        if (!checked) return Fail(checked.error());
        signature_verified = true;
    }

    // Archive.
    auto reader = zip::Reader::open(*body);
    if (!reader) return Fail(reader.error());
    // Names become keys of the state document, which must stay readable: refuse any that is not
    // UTF-8 before reading a member.
    for (const auto& entry : reader->entries()) {
        if (!text::is_valid_utf8(entry.name)) {
            return Fail(fmt::format(
                "The archive holds the member {}, whose name is not valid UTF-8. Refusing to "
                "install.",
                text::debug_quoted(entry.name)));
        }
    }
    std::vector<ArchiveMember> members;
    std::optional<std::vector<std::uint8_t>> envelope;
    std::uint64_t member_bytes = 0;
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
        const zip::Entry& entry = reader->entries()[i];
        if (entry.is_directory || entry.name.find("..") != std::string::npos) {
            auto skipped = reader->skip();
            if (!skipped) return Fail(skipped.error());
            continue;
        }
        // All members together stay within the archive limit.
        auto member = reader->next(hub_archive_max_bytes - member_bytes);
        if (!member) return Fail(member.error());
        if (!*member) break;
        member_bytes += (*member)->bytes.size();
        auto screened = check_megalo_member(entry.name, (*member)->bytes);
        if (!screened) return Fail(screened.error());
        if (entry.name == "signature.json") {
            envelope = std::move((*member)->bytes);
        } else {
            members.push_back(ArchiveMember{entry.name, std::move((*member)->bytes)});
        }
    }

    std::optional<VerifiedStatement> statement;
    if (envelope) {
        auto verified = verify_author_signature(*envelope, slug, chosen->version, members);
        if (!verified) {
            return Fail(fmt::format("Author signature does not verify: {}. Refusing to install.",
                                    verified.error()));
        }
        statement = std::move(*verified);
    }
    // A verified statement lists every member's hash, checked against the content: those hashes
    // serve the record, so no member is hashed twice.
    const auto hash_of = [&](const std::string& member_name,
                             std::span<const std::uint8_t> content) {
        if (statement) {
            auto it = statement->statement.files.find(member_name);
            if (it != statement->statement.files.end()) return it->second;
        }
        return sha256_hex(content);
    };

    nlohmann::json manifest;
    for (const auto& member : members) {
        if (member.name != "talvorn.json") continue;
        if (auto doc = json::parse(as_text(member.content)))
            manifest = json::to_generic((*doc)->root);
        break;
    }

    // Map pack and dependencies.
    const bool is_map_pack =
        mod.type == "map" ||
        (manifest.is_object() && manifest.contains("type") && manifest["type"] == "map");
    std::optional<MapPackFiles> map_pack;
    if (is_map_pack) {
        auto pack = read_map_pack(manifest, members);
        if (!pack) return Fail(pack.error());
        map_pack = std::move(*pack);
        std::string taken = map_code_taken(hub_state(), slug, map_pack->code);
        if (!taken.empty()) return Fail(std::move(taken));
    }

    if (manifest.is_object() && manifest.contains("deps") && manifest["deps"].is_array()) {
        for (const auto& dep : manifest["deps"]) {
            if (!dep.is_object() || !dep.contains("slug") || !dep["slug"].is_string()) continue;
            const std::string dep_slug = dep["slug"].get<std::string>();
            std::optional<std::string> range;
            if (dep.contains("range") && dep["range"].is_string()) {
                range = dep["range"].get<std::string>();
            }
            const HubState state = hub_state();
            if (dependency_satisfied(state, dep_slug, range)) continue;
            if (observer) {
                auto it = std::find_if(state.installed.begin(), state.installed.end(),
                                       [&](const auto& r) { return r.slug == dep_slug; });
                if (it != state.installed.end()) {
                    return Fail(fmt::format(
                        "{} needs {} {}, and {} is installed. Update it from the TALVORN "
                        "launcher and restart the game.",
                        mod.name, dep_slug, range.value_or(""), it->version));
                }
                return Fail(fmt::format(
                    "{} needs {}, which is not installed. Install it from the TALVORN launcher "
                    "and restart the game.",
                    mod.name, dep_slug));
            }
            if (depth > 1) {
                return Fail(
                    fmt::format("{}: dependencies nest too deeply at {}", mod.name, dep_slug));
            }
            auto installed = install_hub_mod(dep_slug, std::nullopt, depth + 1, nullptr, sources);
            if (!installed) {
                return Fail(fmt::format("{} needs {}: {}", mod.name, dep_slug, installed.error()));
            }
        }
    }

    if (map_pack && !observer) {
        auto ensured = ensure_code_mods(sources.code_mods);
        if (!ensured) {
            return Fail(
                fmt::format("{} needs the multiplayer mods: {}", mod.name, ensured.error()));
        }
    }

    // Cache. The files are written into a sibling of the release's folder, which takes the
    // folder's place only when nothing recorded is lost by it (see below); whatever is left of
    // the sibling when the install ends goes.
    if (auto held = hold_hub_change_lock(); !held) return Fail(held.error());
    // Asked again under the lock: another process may have installed it meanwhile.
    if (std::string taken = release_taken(hub_state(), slug, chosen->id); !taken.empty()) {
        return Fail(std::move(taken));
    }
    const fs::path staging = staging_dir_of(*cache_dir);
    StagingRemoval staging_removal{staging};
    {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
    // Held until the state names it (the hold follows the folder when it is moved into place),
    // so a sweep of stray folders leaves it alone meanwhile.
    auto cache_held = hold_cache_folder(staging);
    if (!cache_held) return Fail(cache_held.error());

    InstalledHubMod record;
    record.slug = std::string(slug);
    record.name = mod.name;
    record.release_id = chosen->id;
    record.version = chosen->version;
    record.sha256 = hub_hash;
    record.summary = mod.summary;
    record.author = mod.author;
    record.category = mod.category;
    record.signature_verified = signature_verified;
    record.map_files_kept = true;

    for (const auto& member : members) {
        bool is_utoc = false;
        auto cache_name = container_cache_name(member.name, is_utoc);
        if (!cache_name) continue;
        record.container_hashes[*cache_name] = hash_of(member.name, member.content);
        auto written = files::write_file(staging / *cache_name, as_text(member.content));
        if (!written) return Fail(written.error());
        transfer_add_written(member.content.size());
        if (is_utoc) record.containers.push_back(cache_name->substr(0, cache_name->size() - 5));
    }
    if (record.containers.empty()) return Fail("Archive holds no containers under content/");
    std::sort(record.containers.begin(), record.containers.end());

    if (map_pack) {
        const fs::path map_dir = staging / "map";
        if (auto made = files::create_dirs(map_dir); !made) return Fail(made.error());
        const auto keep =
            [&](const std::string& path,
                const std::vector<std::uint8_t>& content) -> tl::expected<void, std::string> {
            const fs::path target = map_dir / path;
            if (auto made = files::create_dirs(target.parent_path()); !made) {
                return Fail(made.error());
            }
            if (auto written = files::write_file(target, as_text(content)); !written) {
                return Fail(written.error());
            }
            record.container_hashes["map/" + path] = hash_of("map/" + path, content);
            return {};
        };
        if (auto kept = keep("level.json", map_pack->level_json); !kept) return kept;
        if (auto kept = keep("registration.json", map_pack->registration_json); !kept) {
            return kept;
        }
        for (const auto& file : map_pack->files) {
            if (auto kept = keep(file.path, file.content); !kept) return kept;
        }
        record.map_code = map_pack->code;
    }

    // Notices and record.
    std::vector<std::string> notices;
    if (statement && status->signer_fingerprint &&
        *status->signer_fingerprint != statement->fingerprint) {
        notices.emplace_back(
            "The archive's signing key differs from the one the hub recorded at publish.");
    }
    if (status->signer_key_revoked.value_or(false)) {
        notices.emplace_back("The author has revoked this signing key since publishing.");
    }
    if (statement) record.signer_fingerprint = statement->fingerprint;
    if (status->published_by) {
        record.published_by = status->published_by;
    } else if (statement && statement->statement.author) {
        record.published_by = statement->statement.author->id;
    }
    record.installed_at = sources.clock();

    // A release the state does not name yet gets its folder now, before the record names it
    // (a folder left there by an earlier, unfinished install is not anyone's). A release that is
    // recorded (a repair, or the same release again) keeps its files until the new record is
    // saved, and the staged folder is swapped in after that.
    const HubState before_save = hub_state();
    const bool recorded =
        std::any_of(before_save.installed.begin(), before_save.installed.end(),
                    [&](const InstalledHubMod& r) { return r.release_id == record.release_id; });
    if (!recorded) {
        std::error_code error;
        fs::remove_all(*cache_dir, error);
        if (!error) fs::rename(staging, *cache_dir, error);
        if (error) return Fail(os_error_text(error));
    }

    // The record about to be saved changes what the mod's containers in the game must hold,
    // under the same names: until a mirror has placed them, they are in doubt.
    if (auto marked = detail::mark_mod_pending(slug); !marked) return Fail(marked.error());

    // The state is changed in one locked cycle: the previous install is the one recorded at that
    // moment, and a map code taken meanwhile by another install still refuses this one.
    std::optional<std::string> previous_release;
    auto saved = update_hub_state([&](HubState& state) -> tl::expected<void, std::string> {
        if (record.map_code) {
            std::string taken = map_code_taken(state, slug, *record.map_code);
            if (!taken.empty()) return Fail(std::move(taken));
        }
        std::vector<std::string> all_notices = notices;
        previous_release.reset();
        auto previous = std::find_if(state.installed.begin(), state.installed.end(),
                                     [&](const auto& r) { return r.slug == slug; });
        if (previous != state.installed.end()) {
            if (previous->release_id != record.release_id) {
                previous_release = previous->release_id;
            }
            if (previous->signer_fingerprint) {
                if (!statement) {
                    all_notices.emplace_back(
                        "Earlier releases of this mod were author-signed; this one is not.");
                } else if (*previous->signer_fingerprint != statement->fingerprint) {
                    all_notices.push_back(fmt::format(
                        "The signing key changed since the last install ({}\u2026 \u2192 "
                        "{}\u2026). A new device of the author's is normal; check the mod page "
                        "if this surprises you.",
                        fingerprint_head(*previous->signer_fingerprint),
                        fingerprint_head(statement->fingerprint)));
                }
            }
        }
        InstalledHubMod entry = record;
        if (!all_notices.empty())
            entry.signature_notice = fmt::format("{}", fmt::join(all_notices, " "));
        std::erase_if(state.installed, [&](const auto& r) { return r.slug == slug; });
        state.installed.push_back(std::move(entry));
        for (auto& profile : state.profiles) {
            if (profile.name != state.active) continue;
            const bool listed = std::any_of(profile.entries.begin(), profile.entries.end(),
                                            [&](const ProfileEntry& e) { return e.slug == slug; });
            if (!listed) profile.entries.push_back(ProfileEntry{std::string(slug), true});
        }
        return {};
    });
    if (!saved) {
        // The state still names what it named: a folder it does not name goes again.
        if (!recorded) remove_release_cache(record.release_id);
        return Fail(saved.error());
    }
    if (recorded) {
        if (auto swapped = files::exchange_entries(staging, *cache_dir); !swapped) {
            return Fail(fmt::format("{}: {}", game::path_text(*cache_dir), swapped.error()));
        }
    }

    // Only once the state no longer names it is the previous release's cache removed.
    if (previous_release) remove_release_cache(*previous_release);

    std::vector<std::string> written;
    written.reserve(record.container_hashes.size());
    for (const auto& [name, hash] : record.container_hashes)
        written.push_back(name);
    refresh_verify_stamps(record.release_id, written);
    return {};
}

tl::expected<HubState, std::string> hub_install(const std::string& slug,
                                                const std::optional<std::string>& release_id,
                                                const HubInstallSources& sources) {
    // One change from the cache write through the mirror.
    HubChangeScope change(sources.change_wait);
    auto installed = install_hub_mod(slug, release_id, 0, nullptr, sources);
    if (!installed) return Fail(installed.error());
    HubState state = hub_state();
    auto mirrored = apply_hub_state(state);
    if (!mirrored) return Fail(mirrored.error());
    return state;
}

}  // namespace talvorn::hub
