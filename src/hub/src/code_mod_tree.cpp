/*
 * Reduces a folder tree to one SHA-256 that depends on relative paths and file contents, not on
 * the order in which the folder lists its entries. A listing is opened, `walk` recurses through it
 * and appends a path and content hash per file to a shared list, and `tree_sha256` sorts and
 * digests that list. Because the list is only appended to, a caller can gather several folders of
 * one root before digesting. Links, special entries and empty folders leave no trace in the
 * result.
 */
#include "talvorn/hub/code_mod_tree.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/platform/folder_listing.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

// Why a folder cannot be opened, asked of the file system again (the listing gives no reason).
std::string listing_failure(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator probe(folder, error);
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    return os_error_text(error);
}

std::string tree_path(const fs::path& relative) {
    std::string text = text::lossy_utf8(relative.generic_string());
    // On POSIX `generic_string` leaves backslashes alone, so they are turned here to give recorded
    // paths one separator.
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Walks the open listing of `root / relative`, passing over the files named in `skipped`
// (paths relative to the root, as the tree records them).
tl::expected<void, std::string> walk(platform::FolderListing& listing, const fs::path& root,
                                     const fs::path& relative,
                                     const std::vector<std::string_view>& skipped,
                                     TreeFiles& files) {
    while (auto entry = listing.next()) {
        const fs::path child = relative / fs::path(std::string(entry->name));
        switch (entry->kind) {
            // Links are not followed, so a link back to a parent cannot make the recursion
            // endless.
            case platform::EntryKind::link:
            case platform::EntryKind::other:
                break;
            case platform::EntryKind::folder: {
                auto sub = listing.open_folder(entry->name);
                if (!sub) {
                    return tl::make_unexpected(fmt::format("{}: {}", text::path_text(root / child),
                                                           listing_failure(root / child)));
                }
                if (auto walked = walk(*sub, root, child, skipped, files); !walked) return walked;
                break;
            }
            case platform::EntryKind::file: {
                const std::string path = tree_path(child);
                // The whole relative path must match: skipping `a.json` still hashes `sub/a.json`.
                // The test comes before the read, so an unreadable skipped file does not fail the
                // walk.
                if (std::find(skipped.begin(), skipped.end(), path) != skipped.end()) break;
                auto bytes = files::read_bytes(root / child);
                if (!bytes) {
                    return tl::make_unexpected(
                        fmt::format("{}: {}", text::path_text(root / child), bytes.error().text));
                }
                files.emplace_back(path, sha256_hex(*bytes));
                break;
            }
        }
    }
    // The listing also ends when reading it fails: a part of the folder would go unhashed.
    if (auto failed = listing.read_error()) return tl::make_unexpected(std::move(*failed));
    return {};
}

}  // namespace

// Each file adds its path, a zero byte, its hash in hex and a newline. A file name cannot contain
// a zero byte, so where the path ends is unambiguous.
std::string tree_sha256(TreeFiles files) {
    // std::string compares bytes as unsigned values.
    std::sort(files.begin(), files.end());
    Sha256 hasher;
    for (const auto& [path, hash] : files) {
        hasher.update(path);
        // The length is given because a view made from the literal alone would stop at the zero
        // byte and add nothing.
        hasher.update(std::string_view("\0", 1));
        hasher.update(hash);
        hasher.update(std::string_view("\n", 1));
    }
    return hasher.finish_hex();
}

namespace {

// On failure `files` keeps what was appended before the error, so the caller must not digest it.
tl::expected<void, std::string> hash_tree_files_except(const fs::path& root, const fs::path& folder,
                                                       const std::vector<std::string_view>& skipped,
                                                       TreeFiles& files) {
    auto listing = platform::FolderListing::open(folder);
    if (!listing) {
        return tl::make_unexpected(
            fmt::format("{}: {}", text::path_text(folder), listing_failure(folder)));
    }
    fs::path relative = folder.lexically_relative(root);
    // For root `/m`, folder `/m/a` gives `a`, but the root itself gives `.`, which would record
    // `./x` instead of `x`.
    if (relative == ".") relative.clear();
    return walk(*listing, root, relative, skipped, files);
}

tl::expected<std::string, std::string> tree_except(const fs::path& folder,
                                                   const std::vector<std::string_view>& skipped) {
    TreeFiles files;
    if (auto walked = hash_tree_files_except(folder, folder, skipped, files); !walked) {
        return tl::make_unexpected(std::move(walked.error()));
    }
    return tree_sha256(std::move(files));
}

}  // namespace

tl::expected<void, std::string> hash_tree_files(const fs::path& root, const fs::path& folder,
                                                TreeFiles& files) {
    return hash_tree_files_except(root, folder, {}, files);
}

tl::expected<std::string, std::string> folder_tree_sha256(const fs::path& folder) {
    return tree_except(folder, {});
}

// Files left out of the mod's hash, so their coming, going or changing does not alter it. For
// other ids nothing is skipped and the result equals `folder_tree_sha256`.
std::vector<std::string_view> code_mod_handover_files(std::string_view id) {
    if (id == lobby_mod_id) return {join_request_path, join_request_temporary_path};
    return {};
}

tl::expected<std::string, std::string> code_mod_tree_sha256(std::string_view id,
                                                            const fs::path& folder) {
    return tree_except(folder, code_mod_handover_files(id));
}

}  // namespace talvorn::hub
