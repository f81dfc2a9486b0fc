#include "talvorn/hub/code_mod_install.hpp"

#include <map>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "talvorn/common/body_reader.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/ue4ss_mods.hpp"
#include "talvorn/hub/author_statement.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/code_mod_tree.hpp"
#include "talvorn/hub/hub_client.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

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
    auto archive = download_code_mod_archive(mod, true);
    if (!archive) return Fail(archive.error());
    const std::string digest = sha256_hex(*archive);
    if (digest != mod.sha256) {
        return Fail(
            fmt::format("Hash mismatch: manifest says {}, download is {}. Refusing to install.",
                        mod.sha256, digest));
    }

    auto reader = zip::Reader::open(*archive);
    if (!reader) return Fail(reader.error());
    const auto& entries = reader->entries();
    auto selected = select_members(entries, mod, mods_folder);
    if (!selected) return Fail(selected.error());

    const std::size_t prefix_length = mod.id.size() + 1;
    std::map<std::string, std::string> shipped;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Members outside the mod's folder are opened (an encrypted one still refuses the
        // archive) but never read: what lies beside the mod cannot stop its install.
        if (!(*selected)[i]) {
            auto skipped = reader->skip();
            if (!skipped) return Fail(skipped.error());
            if (!*skipped) break;
            continue;
        }
        auto member = reader->next(max_code_mod_member);
        if (!member) return Fail(member.error());
        if (!*member) break;
        const std::string& name = entries[i].name;
        const fs::path target = mods_folder / name;
        if (entries[i].is_directory) {
            if (auto made = files::create_dirs(target); !made) return Fail(made.error());
            continue;
        }
        if (auto made = files::create_dirs(target.parent_path()); !made) {
            return Fail(made.error());
        }
        const auto& bytes = (*member)->bytes;
        if (auto safe = check_megalo_member(name, bytes); !safe) return Fail(safe.error());
        if (auto written = files::write_atomic(target, as_text(bytes)); !written) {
            return Fail(written.error());
        }
        shipped.insert_or_assign(name.substr(prefix_length), sha256_hex(bytes));
        transfer_add_written(bytes.size());
    }

    if (auto listed = game::add_mods_txt_entry_if_unlisted(mods_folder, mod.id); !listed) {
        return Fail(listed.error());
    }
    auto tree = code_mod_tree_sha256(mod.id, mods_folder / mod.id);
    if (!tree) return Fail(tree.error());
    return save_code_mod_record(mod.id, mod.version, *tree, std::move(shipped));
}

}  // namespace talvorn::hub
