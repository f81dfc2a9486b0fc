#include "talvorn/hub/hub_install.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "mirror_journal.hpp"
#include "staging_errors.hpp"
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
#include "talvorn/platform/file_lock.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;
using detail::staging_write_error;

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

// --- Release -----------------------------------------------------------------------------

// What the first steps settle: the download's client and the API root, the mod document, and the
// release chosen with its published status and the hub's hash.
struct ChosenRelease {
    http::Client client;
    std::string root;
    ModDocument mod;
    HubRelease release;
    HubReleaseStatus status;
    std::string hub_hash;
    fs::path cache_dir;
};

// Steps 1 to 10: the client, the mod document and its type, the release from the list (its id
// usable as a folder name and not recorded under another slug) and its status, which must be
// published with a hash. Fetches documents only; nothing is written.
tl::expected<ChosenRelease, std::string> choose_release(
    std::string_view slug, const std::optional<std::string>& release_id) {
    auto client = hub_client();
    if (!client) return Fail(client.error());
    const std::string root = hub_base_url();

    auto mod_reply = hub_get_json(root + "/mods/" + hub_path_segment(slug));
    if (!mod_reply) return Fail(mod_reply.error());
    ModDocument mod = read_mod_document((*mod_reply)->root, slug);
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

    auto status_reply = hub_get_json(root + "/releases/" + hub_path_segment(chosen->id));
    if (!status_reply) return Fail(status_reply.error());
    auto status = json::read<HubReleaseStatus>(**status_reply);
    if (!status) return Fail(status.error().to_string());
    if (status->status != "published") {
        return Fail(fmt::format("Release is {}, not published", status->status));
    }
    if (!status->sha256) return Fail("Hub has no hash for this release");
    std::string hub_hash = *status->sha256;
    return ChosenRelease{std::move(*client),   root,
                         std::move(mod),       std::move(*chosen),
                         std::move(*status),   std::move(hub_hash),
                         std::move(*cache_dir)};
}

// --- Staging folder ------------------------------------------------------------------------

// The name the archive is downloaded to in the staging folder: never a container's cache name
// (those end in .utoc or .ucas) nor the map folder's.
constexpr const char* archive_file_name = "archive.download";

// The release's staging folder, "{id}:new": the download and the files of the release are
// written there, and it takes the release folder's place only once every check has passed. The
// install holds it from the download to its end, so a sweep of stray folders (in this process or
// another) leaves it alone; the hold follows the folder when it is moved into place. Whatever is
// left under the staging name when the install ends is removed with everything in it.
class Staging {
  public:
    // Holds the folder, waiting while another install of the release holds it, and empties it
    // of what a stopped install left. A dependency of the same release as an install further up
    // this thread is refused, since it would wait for itself.
    static tl::expected<std::unique_ptr<Staging>, std::string> open(const ChosenRelease& chosen,
                                                                    std::string_view slug) {
        const fs::path folder = staging_dir_of(chosen.cache_dir);
        for (const Staging* outer : open_on_this_thread()) {
            if (outer->folder_ == folder) {
                return Fail(fmt::format(
                    "The release {} of {} is being installed as {}; the hub lists it under both "
                    "mods. Refusing to install.",
                    chosen.release.id, slug, outer->slug_));
            }
        }
        auto held = hold(folder);
        if (!held) return Fail(held.error());
        std::error_code error;
        std::vector<fs::path> left;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            left.push_back(it->path());
        for (const fs::path& entry : left) {
            std::error_code ignored;
            fs::remove_all(entry, ignored);
        }
        return std::unique_ptr<Staging>(new Staging(folder, std::string(slug), std::move(*held)));
    }

    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        std::erase(open_on_this_thread(), this);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const fs::path& folder() const { return folder_; }

  private:
    Staging(fs::path folder, std::string slug, platform::FileLock hold)
        : folder_(std::move(folder)), slug_(std::move(slug)), hold_(std::move(hold)) {
        open_on_this_thread().push_back(this);
    }

    // Waits for another install of the release as for the change lock (reported, and refused
    // with its text after its limit), unless this thread holds the change lock (a later
    // dependency of an install whose earlier one took it): that other install needs the lock to
    // finish, so this one is refused at once.
    static tl::expected<platform::FileLock, std::string> hold(const fs::path& folder) {
        std::optional<platform::FileLock> got;
        const auto attempt = [&]() -> tl::expected<bool, std::string> {
            // A sweep of another process may remove the folder between its creation and the
            // hold: made again at the next try.
            if (auto made = files::create_dirs(folder); !made) return Fail(made.error());
            auto held = platform::FileLock::try_hold_folder(folder);
            if (!held) return false;
            got = std::move(*held);
            return true;
        };
        if (holds_hub_change_lock()) {
            auto tried = attempt();
            if (!tried) return Fail(tried.error());
            if (!*tried) return Fail(hub_change_busy_text);
            return std::move(*got);
        }
        if (auto waited = wait_as_hub_change(attempt); !waited) return Fail(waited.error());
        return std::move(*got);
    }

    static std::vector<const Staging*>& open_on_this_thread() {
        thread_local std::vector<const Staging*> open;
        return open;
    }

    fs::path folder_;
    std::string slug_;
    platform::FileLock hold_;
};

// --- Download ------------------------------------------------------------------------------

// Step 11, with the hash of step 12: GETs the archive with the stored sign-in key, if any, as
// the bearer token, and writes its body to `file` as it arrives, hashing it on the way and
// reporting progress to the thread's transfer record and to the observer. Answers the SHA-256 of
// the bytes received.
tl::expected<std::string, std::string> download_archive(const ChosenRelease& chosen,
                                                        const fs::path& file,
                                                        const DownloadObserver* observer,
                                                        const HubInstallSources& sources) {
    http::Request request;
    request.url = chosen.root + "/releases/" + hub_path_segment(chosen.release.id) + "/download";
    if (auto auth = hub_auth_status(sources.key_stores)) request.bearer_token = auth->key;
    auto response = chosen.client.send(request);
    if (!response) return Fail(http::to_string(response.error()));
    if (response->status() < 200 || response->status() > 299) {
        return Fail(fmt::format("Download failed: {}", http_status_text(response->status())));
    }
    auto out = files::NewFile::create(file);
    if (!out) return Fail(staging_write_error(file, out.error()));
    Sha256 hasher;
    const BodySink sink =
        [&](std::span<const std::uint8_t> piece) -> tl::expected<void, std::string> {
        hasher.update(piece);
        if (auto written = out->write(piece); !written) {
            return Fail(staging_write_error(file, written.error()));
        }
        return {};
    };
    auto read =
        stream_body(*response, response->content_length(), sink,
                    observer ? observer->on_progress : BodyProgress{},
                    observer ? observer->expected_total : std::nullopt, hub_archive_max_bytes);
    if (!read) return Fail(http::to_string(read.error()));
    if (auto closed = out->close(files::Flush::skip); !closed) {
        return Fail(staging_write_error(file, closed.error()));
    }
    return hasher.finish_hex();
}

// Steps 12 and 13: the download's hash must be the hub's, and a release signature, when there
// is one, must verify over the hub's hash text. Answers whether a signature was verified.
tl::expected<bool, std::string> prove_release(const ChosenRelease& chosen,
                                              const std::string& download_hash,
                                              const HubInstallSources& sources) {
    if (download_hash != chosen.hub_hash) {
        return Fail(fmt::format("Hash mismatch: hub says {}, download is {}. Refusing to install.",
                                chosen.hub_hash, download_hash));
    }
    // The status's signature wins over the list's, even when empty; empty means unsigned.
    const std::optional<std::string>& signature =
        chosen.status.signature ? chosen.status.signature : chosen.release.signature;
    if (!signature || signature->empty()) return false;
    auto checked = verify_release_signature(
        std::span(reinterpret_cast<const std::uint8_t*>(chosen.hub_hash.data()),
                  chosen.hub_hash.size()),
        *signature, sources.release_key);
    if (!checked) return Fail(checked.error());
    return true;
}

// --- Archive -------------------------------------------------------------------------------

// A container file written into the staging folder while the archive was read.
struct StagedContainer {
    std::string cache_name;
    bool is_utoc = false;
    std::string sha256;
};

// What the walk of the archive leaves for the later steps.
struct ArchiveContents {
    // The container files in archive order, already in the staging folder under their cache
    // names (a later one of a name has replaced the file of an earlier one).
    std::vector<StagedContainer> containers;
    // The members that later steps read whole, in archive order: the first `talvorn.json` and
    // every member under map/.
    std::vector<ArchiveMember> kept;
    std::optional<VerifiedStatement> statement;
    nlohmann::json manifest;
};

// The walk's findings: the contents so far, the envelope and, for an archive that carries one,
// every other member's hash in archive order.
struct WalkedArchive {
    ArchiveContents contents;
    std::optional<std::vector<std::uint8_t>> envelope;
    std::vector<MemberHash> hashes;
};

// Steps 14 and 15, reading the downloaded archive once from its file: every member is screened
// as a game variant, a container file is written into the staging folder as it is inflated, and
// every member is hashed on the way when the archive carries an author statement. Only the
// members that the later checks read are held whole (a variant while it is screened).
tl::expected<WalkedArchive, std::string> walk_archive(const fs::path& archive_file,
                                                      const fs::path& staging) {
    auto reader = zip::Reader::open_file(archive_file);
    if (!reader) return Fail(reader.error());
    // Names become keys of the state document, which must stay readable: refuse any that is not
    // UTF-8 before reading a member.
    bool signed_archive = false;
    for (const auto& entry : reader->entries()) {
        if (!text::is_valid_utf8(entry.name)) {
            return Fail(fmt::format(
                "The archive holds the member {}, whose name is not valid UTF-8. Refusing to "
                "install.",
                text::debug_quoted(entry.name)));
        }
        signed_archive = signed_archive || entry.name == "signature.json";
    }

    WalkedArchive walked;
    ArchiveContents& contents = walked.contents;
    bool manifest_kept = false;
    std::uint64_t member_bytes = 0;
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
        const zip::Entry& entry = reader->entries()[i];
        if (entry.is_directory || entry.name.find("..") != std::string::npos) {
            auto skipped = reader->skip();
            if (!skipped) return Fail(skipped.error());
            continue;
        }
        const bool is_envelope = entry.name == "signature.json";
        bool is_utoc = false;
        const auto cache_name =
            is_envelope ? std::nullopt : container_cache_name(entry.name, is_utoc);
        const bool keep = !is_envelope && (entry.name.starts_with("map/") ||
                                           (entry.name == "talvorn.json" && !manifest_kept));
        const bool whole = is_envelope || keep || is_game_variant(entry.name);
        const bool hashed = !is_envelope && (signed_archive || cache_name);

        Sha256 hasher;
        std::vector<std::uint8_t> content;
        std::optional<files::NewFile> out;
        std::uint64_t produced = 0;
        const fs::path target = cache_name ? staging / *cache_name : fs::path();
        const zip::Reader::Sink sink =
            [&](std::span<const std::uint8_t> piece) -> tl::expected<void, std::string> {
            produced += piece.size();
            if (hashed) hasher.update(piece);
            if (whole) content.insert(content.end(), piece.begin(), piece.end());
            if (!cache_name) return {};
            if (!out) {
                auto created = files::NewFile::create(target);
                if (!created) return Fail(staging_write_error(target, created.error()));
                out = std::move(*created);
            }
            if (auto written = out->write(piece); !written) {
                return Fail(staging_write_error(target, written.error()));
            }
            return {};
        };
        // All members together stay within the archive limit.
        auto index = reader->next_to(hub_archive_max_bytes - member_bytes, sink);
        if (!index) return Fail(index.error());
        if (!*index) break;
        member_bytes += produced;
        if (cache_name) {
            if (!out) {
                // An empty member still gets its file.
                auto created = files::NewFile::create(target);
                if (!created) return Fail(staging_write_error(target, created.error()));
                out = std::move(*created);
            }
            if (auto closed = out->close(files::Flush::skip); !closed) {
                return Fail(staging_write_error(target, closed.error()));
            }
            transfer_add_written(produced);
        }
        auto screened = check_megalo_member(entry.name, content);
        if (!screened) return Fail(screened.error());
        const std::string hash = hashed ? hasher.finish_hex() : std::string();
        if (is_envelope) {
            walked.envelope = std::move(content);
            continue;
        }
        if (hashed && signed_archive) walked.hashes.push_back(MemberHash{entry.name, hash});
        if (cache_name) contents.containers.push_back(StagedContainer{*cache_name, is_utoc, hash});
        if (keep) {
            manifest_kept = manifest_kept || entry.name == "talvorn.json";
            contents.kept.push_back(ArchiveMember{entry.name, std::move(content)});
        }
    }
    return walked;
}

// Steps 14 to 17: the walk of the archive, then the author statement verified over the members'
// hashes and the manifest read from the kept `talvorn.json`. Ends with the archive file removed,
// since the staging folder becomes the release's folder.
tl::expected<ArchiveContents, std::string> read_archive(const fs::path& archive_file,
                                                        const fs::path& staging,
                                                        std::string_view slug,
                                                        const HubRelease& release) {
    auto walked = walk_archive(archive_file, staging);
    if (!walked) return Fail(walked.error());
    if (std::error_code error; !fs::remove(archive_file, error) && error) {
        return Fail(os_error_text(error));
    }
    ArchiveContents& contents = walked->contents;
    if (walked->envelope) {
        auto verified = verify_author_signature_hashed(*walked->envelope, slug, release.version,
                                                       [&] { return std::move(walked->hashes); });
        if (!verified) {
            return Fail(fmt::format("Author signature does not verify: {}. Refusing to install.",
                                    verified.error()));
        }
        contents.statement = std::move(*verified);
    }

    for (const auto& member : contents.kept) {
        if (member.name != "talvorn.json") continue;
        if (auto doc = json::parse(as_text(member.content)))
            contents.manifest = json::to_generic((*doc)->root);
        break;
    }
    return std::move(contents);
}

// --- Map pack and dependencies -------------------------------------------------------------

// Step 18: for a map pack (by the hub's type or the manifest's), its map files and code, which
// no other installed mod may use; none for other mods.
tl::expected<std::optional<MapPackFiles>, std::string> read_map_pack_of(
    std::string_view slug, const ModDocument& mod, const ArchiveContents& contents) {
    const nlohmann::json& manifest = contents.manifest;
    const bool is_map_pack =
        mod.type == "map" ||
        (manifest.is_object() && manifest.contains("type") && manifest["type"] == "map");
    if (!is_map_pack) return std::nullopt;
    auto pack = read_map_pack(manifest, contents.kept);
    if (!pack) return Fail(pack.error());
    std::string taken = map_code_taken(hub_state(), slug, pack->code);
    if (!taken.empty()) return Fail(std::move(taken));
    return std::move(*pack);
}

// Step 19: every dependency of the manifest that no usable installed record satisfies is
// installed one level further down, or, headless, refused.
tl::expected<void, std::string> install_dependencies(const nlohmann::json& manifest,
                                                     const ModDocument& mod, std::uint64_t depth,
                                                     const DownloadObserver* observer,
                                                     const HubInstallSources& sources) {
    if (!manifest.is_object() || !manifest.contains("deps") || !manifest["deps"].is_array()) {
        return {};
    }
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
                return Fail(
                    fmt::format("{} needs {} {}, and {} is installed. Update it from the TALVORN "
                                "launcher and restart the game.",
                                mod.name, dep_slug, range.value_or(""), it->version));
            }
            return Fail(fmt::format(
                "{} needs {}, which is not installed. Install it from the TALVORN launcher "
                "and restart the game.",
                mod.name, dep_slug));
        }
        if (depth > 1) {
            return Fail(fmt::format("{}: dependencies nest too deeply at {}", mod.name, dep_slug));
        }
        auto installed = install_hub_mod(dep_slug, std::nullopt, depth + 1, nullptr, sources);
        if (!installed) {
            return Fail(fmt::format("{} needs {}: {}", mod.name, dep_slug, installed.error()));
        }
    }
    return {};
}

// Step 20: a map pack installed from the page gets the multiplayer code mods.
tl::expected<void, std::string> ensure_multiplayer_mods(const ModDocument& mod,
                                                        const std::optional<MapPackFiles>& pack,
                                                        const DownloadObserver* observer,
                                                        const HubInstallSources& sources) {
    if (!pack || observer) return {};
    auto ensured = ensure_code_mods(sources.code_mods);
    if (!ensured) {
        return Fail(fmt::format("{} needs the multiplayer mods: {}", mod.name, ensured.error()));
    }
    return {};
}

// --- Cache and record ----------------------------------------------------------------------

// Steps 22 to 24, in the staging folder: the record's container list and hashes from the
// containers staged during the walk (there must be one), and a map pack's files under map.
tl::expected<void, std::string> stage_release_files(const fs::path& staging,
                                                    const ArchiveContents& contents,
                                                    const std::optional<MapPackFiles>& map_pack,
                                                    InstalledHubMod& record) {
    for (const StagedContainer& container : contents.containers) {
        record.container_hashes[container.cache_name] = container.sha256;
        if (container.is_utoc) {
            record.containers.push_back(
                container.cache_name.substr(0, container.cache_name.size() - 5));
        }
    }
    if (record.containers.empty()) return Fail("Archive holds no containers under content/");
    std::sort(record.containers.begin(), record.containers.end());
    if (!map_pack) return {};

    // A verified statement lists every member's hash, checked against the content: those
    // hashes serve the record, so no map file is hashed twice.
    const auto hash_of = [&](const std::string& member_name,
                             std::span<const std::uint8_t> content) {
        if (contents.statement) {
            auto it = contents.statement->statement.files.find(member_name);
            if (it != contents.statement->statement.files.end()) return it->second;
        }
        return sha256_hex(content);
    };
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
    if (auto kept = keep("registration.json", map_pack->registration_json); !kept) return kept;
    for (const auto& file : map_pack->files) {
        if (auto kept = keep(file.path, file.content); !kept) return kept;
    }
    record.map_code = map_pack->code;
    return {};
}

// The record's fields that the mod document, the release, its proof and the archive's statement
// give; the files, the time and the notices are added by the later steps.
InstalledHubMod new_record(std::string_view slug, const ChosenRelease& chosen,
                           bool signature_verified,
                           const std::optional<VerifiedStatement>& statement) {
    InstalledHubMod record;
    record.slug = std::string(slug);
    record.name = chosen.mod.name;
    record.release_id = chosen.release.id;
    record.version = chosen.release.version;
    record.sha256 = chosen.hub_hash;
    record.summary = chosen.mod.summary;
    record.author = chosen.mod.author;
    record.category = chosen.mod.category;
    record.signature_verified = signature_verified;
    record.map_files_kept = true;
    if (statement) record.signer_fingerprint = statement->fingerprint;
    if (chosen.status.published_by) {
        record.published_by = chosen.status.published_by;
    } else if (statement && statement->statement.author) {
        record.published_by = statement->statement.author->id;
    }
    return record;
}

// Step 25: the notices that this archive's statement and the release status give.
std::vector<std::string> status_notices(const ChosenRelease& chosen,
                                        const std::optional<VerifiedStatement>& statement) {
    std::vector<std::string> notices;
    if (statement && chosen.status.signer_fingerprint &&
        *chosen.status.signer_fingerprint != statement->fingerprint) {
        notices.emplace_back(
            "The archive's signing key differs from the one the hub recorded at publish.");
    }
    if (chosen.status.signer_key_revoked.value_or(false)) {
        notices.emplace_back("The author has revoked this signing key since publishing.");
    }
    return notices;
}

// Steps 26 to 28 on the state being saved: the notices of a changed or dropped signing key
// against the previous record, which the new one replaces at the end of the list, and the entry
// of the active profile. Sets `previous_release` to the previous record's release when it was
// another one.
tl::expected<void, std::string> record_in_state(HubState& state, std::string_view slug,
                                                const InstalledHubMod& record,
                                                std::vector<std::string> notices,
                                                const std::optional<VerifiedStatement>& statement,
                                                std::optional<std::string>& previous_release) {
    if (record.map_code) {
        std::string taken = map_code_taken(state, slug, *record.map_code);
        if (!taken.empty()) return Fail(std::move(taken));
    }
    previous_release.reset();
    auto previous = std::find_if(state.installed.begin(), state.installed.end(),
                                 [&](const auto& r) { return r.slug == slug; });
    if (previous != state.installed.end()) {
        if (previous->release_id != record.release_id) previous_release = previous->release_id;
        if (previous->signer_fingerprint) {
            if (!statement) {
                notices.emplace_back(
                    "Earlier releases of this mod were author-signed; this one is not.");
            } else if (*previous->signer_fingerprint != statement->fingerprint) {
                notices.push_back(fmt::format(
                    "The signing key changed since the last install ({}\u2026 \u2192 "
                    "{}\u2026). A new device of the author's is normal; check the mod page "
                    "if this surprises you.",
                    fingerprint_head(*previous->signer_fingerprint),
                    fingerprint_head(statement->fingerprint)));
            }
        }
    }
    InstalledHubMod entry = record;
    if (!notices.empty()) entry.signature_notice = fmt::format("{}", fmt::join(notices, " "));
    std::erase_if(state.installed, [&](const auto& r) { return r.slug == slug; });
    state.installed.push_back(std::move(entry));
    for (auto& profile : state.profiles) {
        if (profile.name != state.active) continue;
        const bool listed = std::any_of(profile.entries.begin(), profile.entries.end(),
                                        [&](const ProfileEntry& e) { return e.slug == slug; });
        if (!listed) profile.entries.push_back(ProfileEntry{std::string(slug), true});
    }
    return {};
}

// Steps 21 and 25 to 31, under the hub change lock: the staged files take the release folder's
// place and the record is saved, so that at every moment the recorded release has its whole
// cache, then the previous release's folder goes and the new files are stamped.
//
// A release the state does not name yet gets its folder before the record names it (a folder
// left there by an earlier, unfinished install is not anyone's). A release that is recorded (a
// repair, or the same release again) keeps its files until the new record is saved, and the
// staged folder is swapped in after that.
tl::expected<void, std::string> place_and_record(std::string_view slug, const ChosenRelease& chosen,
                                                 const fs::path& staging,
                                                 const ArchiveContents& contents,
                                                 InstalledHubMod record,
                                                 const HubInstallSources& sources) {
    record.installed_at = sources.clock();
    const fs::path& cache_dir = chosen.cache_dir;
    const HubState before_save = hub_state();
    const bool recorded =
        std::any_of(before_save.installed.begin(), before_save.installed.end(),
                    [&](const InstalledHubMod& r) { return r.release_id == record.release_id; });
    if (!recorded) {
        std::error_code error;
        fs::remove_all(cache_dir, error);
        if (!error) fs::rename(staging, cache_dir, error);
        if (error) return Fail(os_error_text(error));
    }

    // The record about to be saved changes what the mod's containers in the game must hold,
    // under the same names: until a mirror has placed them, they are in doubt.
    if (auto marked = detail::mark_mod_pending(slug); !marked) return Fail(marked.error());

    // The state is changed in one locked cycle: the previous install is the one recorded at that
    // moment, and a map code taken meanwhile by another install still refuses this one.
    const std::vector<std::string> notices = status_notices(chosen, contents.statement);
    std::optional<std::string> previous_release;
    auto saved = update_hub_state([&](HubState& state) {
        return record_in_state(state, slug, record, notices, contents.statement, previous_release);
    });
    if (!saved) {
        // The state still names what it named: a folder it does not name goes again.
        if (!recorded) remove_release_cache(record.release_id);
        return Fail(saved.error());
    }
    if (recorded) {
        if (auto swapped = files::exchange_entries(staging, cache_dir); !swapped) {
            return Fail(fmt::format("{}: {}", game::path_text(cache_dir), swapped.error()));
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

    auto chosen = choose_release(slug, release_id);
    if (!chosen) return Fail(chosen.error());

    // From here on the release's files go to its staging folder, which is removed, with what is
    // left in it, however the install ends.
    auto staging = Staging::open(*chosen, slug);
    if (!staging) return Fail(staging.error());
    const fs::path archive_file = (*staging)->folder() / archive_file_name;
    auto download_hash = download_archive(*chosen, archive_file, observer, sources);
    if (!download_hash) return Fail(download_hash.error());
    auto signature_verified = prove_release(*chosen, *download_hash, sources);
    if (!signature_verified) return Fail(signature_verified.error());

    auto contents = read_archive(archive_file, (*staging)->folder(), slug, chosen->release);
    if (!contents) return Fail(contents.error());

    auto map_pack = read_map_pack_of(slug, chosen->mod, *contents);
    if (!map_pack) return Fail(map_pack.error());
    if (auto deps = install_dependencies(contents->manifest, chosen->mod, depth, observer, sources);
        !deps) {
        return deps;
    }
    if (auto ensured = ensure_multiplayer_mods(chosen->mod, *map_pack, observer, sources);
        !ensured) {
        return ensured;
    }

    // The cache: nothing of the release takes its folder before the checks above have passed.
    if (auto held = hold_hub_change_lock(); !held) return Fail(held.error());
    // Asked again under the lock: another process may have installed it meanwhile.
    if (std::string taken = release_taken(hub_state(), slug, chosen->release.id); !taken.empty()) {
        return Fail(std::move(taken));
    }
    InstalledHubMod record = new_record(slug, *chosen, *signature_verified, contents->statement);
    if (auto staged = stage_release_files((*staging)->folder(), *contents, *map_pack, record);
        !staged) {
        return staged;
    }
    return place_and_record(slug, *chosen, (*staging)->folder(), *contents, std::move(record),
                            sources);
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
