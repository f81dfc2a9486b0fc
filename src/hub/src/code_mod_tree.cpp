#include "talvorn/hub/code_mod_tree.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/platform/files.hpp"
#include "talvorn/platform/folder_listing.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) {
    return text::lossy_utf8(path.native());
}

// Why a folder cannot be opened, asked of the file system again (the listing gives no reason).
std::string listing_failure(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator probe(folder, error);
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    return os_error_text(error);
}

std::string tree_path(const fs::path& relative) {
    std::string text = text::lossy_utf8(relative.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Walks the open listing of `root / relative`.
tl::expected<void, std::string> walk(platform::FolderListing& listing, const fs::path& root,
                                     const fs::path& relative, TreeFiles& files) {
    while (auto entry = listing.next()) {
        const fs::path child = relative / fs::path(std::string(entry->name));
        switch (entry->kind) {
            case platform::EntryKind::link:
            case platform::EntryKind::other:
                break;
            case platform::EntryKind::folder: {
                auto sub = listing.open_folder(entry->name);
                if (!sub) {
                    return tl::make_unexpected(
                        fmt::format("{}: {}", shown(root / child), listing_failure(root / child)));
                }
                if (auto walked = walk(*sub, root, child, files); !walked) return walked;
                break;
            }
            case platform::EntryKind::file: {
                auto bytes = files::read_bytes(root / child);
                if (!bytes) {
                    return tl::make_unexpected(
                        fmt::format("{}: {}", shown(root / child), bytes.error().text));
                }
                files.emplace_back(tree_path(child), sha256_hex(*bytes));
                break;
            }
        }
    }
    return {};
}

}  // namespace

std::string tree_sha256(TreeFiles files) {
    // std::string compares bytes as unsigned values.
    std::sort(files.begin(), files.end());
    Sha256 hasher;
    for (const auto& [path, hash] : files) {
        hasher.update(path);
        hasher.update(std::string_view("\0", 1));
        hasher.update(hash);
        hasher.update(std::string_view("\n", 1));
    }
    return hasher.finish_hex();
}

tl::expected<void, std::string> hash_tree_files(const fs::path& root, const fs::path& folder,
                                                TreeFiles& files) {
    auto listing = platform::FolderListing::open(folder);
    if (!listing) {
        return tl::make_unexpected(fmt::format("{}: {}", shown(folder), listing_failure(folder)));
    }
    fs::path relative = folder.lexically_relative(root);
    if (relative == ".") relative.clear();
    return walk(*listing, root, relative, files);
}

tl::expected<std::string, std::string> folder_tree_sha256(const fs::path& folder) {
    TreeFiles files;
    if (auto walked = hash_tree_files(folder, folder, files); !walked) {
        return tl::make_unexpected(std::move(walked.error()));
    }
    return tree_sha256(std::move(files));
}

}  // namespace talvorn::hub
