#include "talvorn/hub/code_mod_install.hpp"

#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "staging_errors.hpp"
#include "talvorn/common/body_reader.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/ue4ss_mods.hpp"
#include "talvorn/hub/author_statement.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/code_mod_tree.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/platform/file_lock.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;
using detail::staging_write_error;

// The start of the name of every staging folder of the mod `id` in the Mods folder. The leading
// dot and the missing `Scripts` folder keep the game's mod loader and the mod lists away from
// it.
std::string staging_prefix(std::string_view id) {
    return fmt::format(".talvorn-new-{}-", id);
}

// The folder an install of one mod fills before anything of it is placed: the downloaded archive
// and, under their member names, the files staged from it. It lies in the Mods folder, so the
// staged files reach their places by renames. Held while the object lives, so the clean-up of
// the folders stopped installs left passes over it; removed with everything in it when the
// object goes.
class ModStaging {
  public:
    // Removes the staging folders of `id` that no running install holds, then creates a fresh
    // one. The error is the I/O error text.
    static tl::expected<ModStaging, std::string> create(const fs::path& mods_folder,
                                                        std::string_view id) {
        const std::string prefix = staging_prefix(id);
        std::error_code error;
        for (fs::directory_iterator it(mods_folder, error), end; !error && it != end;
             it.increment(error)) {
            if (!it->path().filename().native().starts_with(prefix)) continue;
            if (auto held = platform::FileLock::try_hold_folder(it->path())) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path folder =
                mods_folder / fmt::format("{}{:08x}", prefix, static_cast<unsigned>(random()));
            if (!fs::create_directory(folder, error)) {
                if (error) break;
                continue;
            }
            auto held = platform::FileLock::hold_folder(folder);
            if (!held) {
                fs::remove_all(folder, error);
                return Fail(held.error());
            }
            return ModStaging(std::move(folder), std::move(*held));
        }
        if (!error) error = std::make_error_code(std::errc::file_exists);
        return Fail(os_error_text(error));
    }

    ~ModStaging() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ModStaging(ModStaging&& other) noexcept
        : path_(std::exchange(other.path_, {})), held_(std::move(other.held_)) {}
    ModStaging& operator=(ModStaging&&) = delete;

    // Where the archive is downloaded to.
    fs::path archive() const { return path_ / "archive.zip"; }
    // Where the member of that name is staged (beside the archive, whatever the mod's id).
    fs::path member(std::string_view name) const { return path_ / "files" / name; }

  private:
    ModStaging(fs::path path, platform::FileLock held)
        : path_(std::move(path)), held_(std::move(held)) {}
    fs::path path_;
    platform::FileLock held_;
};

// GETs the entry's archive without authorisation and answers the response of a 2xx status.
// Errors: `hub_client`'s text, the HTTP client's text, "Download failed: {status}".
tl::expected<http::Response, std::string> open_download(const CodeModEntry& entry) {
    auto client = hub_client();
    if (!client) return Fail(client.error());
    http::Request request;
    request.url = entry.url;
    auto response = client->send(request);
    if (!response) return Fail(http::to_string(response.error()));
    const int status = response->status();
    if (status < 200 || status > 299) {
        return Fail(fmt::format("Download failed: {}", http_status_text(status)));
    }
    return std::move(*response);
}

// Downloads the entry's archive to `file` with the thread's transfer progress, hashing it as it
// arrives, and answers its SHA-256 (lower-case hex). Errors: those of `open_download`, the
// reading error's text, "{file}: {I/O error text}" of making or writing the file.
tl::expected<std::string, std::string> download_to_file(const CodeModEntry& entry,
                                                        const fs::path& file) {
    auto response = open_download(entry);
    if (!response) return Fail(response.error());
    auto out = files::NewFile::create(file);
    if (!out) return Fail(staging_write_error(file, out.error()));
    Sha256 hash;
    auto read = stream_body(
        *response, response->content_length(),
        [&](std::span<const std::uint8_t> piece) -> tl::expected<void, std::string> {
            hash.update(piece);
            if (auto written = out->write(piece); !written) {
                return Fail(staging_write_error(file, written.error()));
            }
            return {};
        },
        BodyProgress{}, std::nullopt, max_code_mod_archive);
    if (!read) return Fail(std::move(read.error().text));
    // The file is read back at once and removed with its folder: it need not reach the disk.
    if (auto closed = out->close(files::Flush::skip); !closed) {
        return Fail(staging_write_error(file, closed.error()));
    }
    return hash.finish_hex();
}
using bytes::as_text;

// Which members the install writes: names under the prefix without "..". Each must then be a
// plain relative path of UTF-8 text (a `shipped` key that is not would make the records file
// unreadable), and no folder it needs below the Mods folder may be a link that leads elsewhere.
tl::expected<std::vector<bool>, std::string> select_members(const std::vector<zip::Entry>& entries,
                                                            const CodeModEntry& mod,
                                                            const fs::path& mods_folder) {
    const std::string prefix = mod.id + "/";
    std::vector<bool> selected(entries.size(), false);
    std::set<std::string> folders;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = entries[i].name;
        if (!name.starts_with(prefix) || name.find("..") != std::string::npos) continue;
        if (!text::is_valid_utf8(name) || !is_safe_relative_path(name)) {
            return Fail(fmt::format(
                "The archive of {} holds the member {}, which is not a plain relative path. "
                "Refusing to install.",
                mod.id, text::escaped_name(name)));
        }
        selected[i] = true;
        // Every folder on the way: the member's own when it is one, else its parents.
        std::string_view path(name);
        if (path.ends_with('/')) path.remove_suffix(1);
        std::size_t end = entries[i].is_directory ? path.size() : path.rfind('/');
        for (std::size_t slash = path.find('/'); slash < end; slash = path.find('/', slash + 1)) {
            folders.emplace(path.substr(0, slash));
        }
        folders.emplace(path.substr(0, end));
    }
    for (const auto& folder : folders) {
        std::error_code error;
        if (fs::symlink_status(mods_folder / folder, error).type() == fs::file_type::symlink) {
            return Fail(fmt::format("{}/{} is a symbolic link. Refusing to install {} through it.",
                                    text::path_text(mods_folder), text::escaped_name(folder),
                                    mod.id));
        }
    }
    return selected;
}

// What staging left to place, in archive order: folders to make and files to move, each file
// once however often the archive names it (the staged copy holds its last member).
struct Placement {
    struct Item {
        std::string name;
        bool is_folder = false;
    };
    std::vector<Item> items;
    std::set<std::string> files;
};

// Writes the next member, a file, to its staged file, hashed on the way: a game variant is read
// whole and screened first (`check_megalo_member`), any other member is written piece by piece
// as it is inflated. Answers its SHA-256 and size, or none when the archive lists no more
// members. Errors: the archive reader's and the screen's texts, the I/O error text of making the
// staged file's folder, "{staged}: {I/O error text}" of making, writing or closing the file.
tl::expected<std::optional<std::pair<std::string, std::uint64_t>>, std::string> stage_file(
    zip::Reader& reader, const std::string& name, const fs::path& staged) {
    if (auto made = files::create_dirs(staged.parent_path()); !made) return Fail(made.error());
    auto out = files::NewFile::create(staged);
    if (!out) return Fail(staging_write_error(staged, out.error()));
    Sha256 hash;
    std::uint64_t size = 0;
    const auto take = [&](std::span<const std::uint8_t> piece) -> tl::expected<void, std::string> {
        hash.update(piece);
        size += piece.size();
        if (auto written = out->write(piece); !written) {
            return Fail(staging_write_error(staged, written.error()));
        }
        return {};
    };
    if (is_game_variant(name)) {
        auto member = reader.next(max_code_mod_member);
        if (!member) return Fail(member.error());
        if (!*member) return std::nullopt;
        const auto& bytes = (*member)->bytes;
        if (auto safe = check_megalo_member(name, bytes); !safe) return Fail(safe.error());
        if (auto written = take(bytes); !written) return Fail(written.error());
    } else {
        auto read = reader.next_to(max_code_mod_member, take);
        if (!read) return Fail(read.error());
        if (!*read) return std::nullopt;
    }
    // Flushed, as a replaced file is: the rename that places it comes later.
    if (auto closed = out->close(files::Flush::to_disk); !closed) {
        return Fail(staging_write_error(staged, closed.error()));
    }
    return std::pair(hash.finish_hex(), size);
}

// Stages every selected member in archive order, filling `shipped` (by the name without the
// prefix) and counting the bytes written for the transfer. Members outside the mod's folder are
// opened (an encrypted one still refuses the archive) but never read: what lies beside the mod
// cannot stop its install.
tl::expected<Placement, std::string> stage_members(zip::Reader& reader,
                                                   const std::vector<bool>& selected,
                                                   const CodeModEntry& mod,
                                                   const ModStaging& staging,
                                                   std::map<std::string, std::string>& shipped) {
    const auto& entries = reader.entries();
    const std::size_t prefix_length = mod.id.size() + 1;
    Placement placement;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::Entry& entry = entries[i];
        if (!selected[i]) {
            auto skipped = reader.skip();
            if (!skipped) return Fail(skipped.error());
            if (!*skipped) break;
            continue;
        }
        if (entry.is_directory) {
            auto folder = reader.next(max_code_mod_member);
            if (!folder) return Fail(folder.error());
            if (!*folder) break;
            placement.items.push_back({entry.name, true});
            continue;
        }
        auto staged = stage_file(reader, entry.name, staging.member(entry.name));
        if (!staged) return Fail(staged.error());
        if (!*staged) break;
        auto& [sha256, size] = **staged;
        shipped.insert_or_assign(entry.name.substr(prefix_length), std::move(sha256));
        transfer_add_written(size);
        if (placement.files.insert(entry.name).second) {
            placement.items.push_back({entry.name, false});
        }
    }
    return placement;
}

// Moves the staged files into the Mods folder, replacing what is there, and makes the folders,
// in archive order. The error is the I/O error text.
tl::expected<void, std::string> place_members(const Placement& placement, const ModStaging& staging,
                                              const fs::path& mods_folder) {
    for (const auto& item : placement.items) {
        const fs::path target = mods_folder / item.name;
        if (item.is_folder) {
            if (auto made = files::create_dirs(target); !made) return Fail(made.error());
            continue;
        }
        if (auto made = files::create_dirs(target.parent_path()); !made) {
            return Fail(made.error());
        }
        std::error_code error;
        fs::rename(staging.member(item.name), target, error);
        if (error) return Fail(os_error_text(error));
    }
    return {};
}

}  // namespace

tl::expected<fs::path, std::string> code_mods_dir(const game::GameSearch& search) {
    auto install = game::detect_install(search);
    if (!install) return Fail("Game not found");
    fs::path mods = game::binaries_dir(install->root) / game::ue4ss_mods_folder;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(mods, error))) {
        return Fail("UE4SS is not installed. Install the modpack first.");
    }
    return mods;
}

tl::expected<std::vector<std::uint8_t>, std::string> download_code_mod_archive(
    const CodeModEntry& entry, bool report_progress) {
    auto response = open_download(entry);
    if (!response) return Fail(response.error());
    if (report_progress) {
        auto body =
            read_body_with_transfer(*response, response->content_length(), max_code_mod_archive);
        if (!body) return Fail(http::to_string(body.error()));
        return std::move(*body);
    }
    auto body = response->read_all(max_code_mod_archive);
    if (!body) return Fail(http::to_string(body.error()));
    return std::vector<std::uint8_t>(body->begin(), body->end());
}

tl::expected<void, std::string> install_code_mod(const CodeModEntry& mod,
                                                 const fs::path& mods_folder) {
    // The id names a folder of the game: one plain segment, never a path.
    if (!is_plain_segment(mod.id)) {
        return Fail(fmt::format("{} is not a plain folder name. Refusing to install.",
                                text::debug_quoted(mod.id)));
    }
    auto staging = ModStaging::create(mods_folder, mod.id);
    if (!staging) return Fail(staging.error());

    // The archive, downloaded to the staging folder and hashed as it arrives.
    auto digest = download_to_file(mod, staging->archive());
    if (!digest) return Fail(digest.error());
    if (*digest != mod.sha256) {
        return Fail(
            fmt::format("Hash mismatch: manifest says {}, download is {}. Refusing to install.",
                        mod.sha256, *digest));
    }

    // Its members, judged, then staged and screened; nothing is placed before all have passed.
    auto reader = zip::Reader::open_file(staging->archive());
    if (!reader) return Fail(reader.error());
    auto selected = select_members(reader->entries(), mod, mods_folder);
    if (!selected) return Fail(selected.error());
    std::map<std::string, std::string> shipped;
    auto placement = stage_members(*reader, *selected, mod, *staging, shipped);
    if (!placement) return Fail(placement.error());
    if (auto placed = place_members(*placement, *staging, mods_folder); !placed) return placed;

    if (auto listed = game::add_mods_txt_entry_if_unlisted(mods_folder, mod.id); !listed) {
        return Fail(listed.error());
    }
    auto tree = code_mod_tree_sha256(mod.id, mods_folder / mod.id);
    if (!tree) return Fail(tree.error());
    return save_code_mod_record(mod.id, mod.version, *tree, std::move(shipped));
}

}  // namespace talvorn::hub
