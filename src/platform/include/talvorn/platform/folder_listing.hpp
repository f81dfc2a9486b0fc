#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn::platform {

// What a folder entry is, as the listing reports it; links are never followed.
enum class EntryKind { file, folder, link, other };

struct FolderEntry {
    std::string_view name;  // valid until the next call of `next` on the same listing
    EntryKind kind = EntryKind::other;
};

// An open folder read entry by entry in the order the system lists it ("." and ".." left out).
// Subfolders are opened and sizes are read relative to the open folder, so walking a tree costs
// no path lookup per entry. Move-only; used by one thread at a time.
class FolderListing {
  public:
    // None when the path is not a folder that can be opened (a link to a folder is followed).
    static std::optional<FolderListing> open(const std::filesystem::path& folder);
    // As `open`, with the I/O error text of a folder that cannot be opened.
    static tl::expected<FolderListing, std::string> open_checked(
        const std::filesystem::path& folder);

    FolderListing(FolderListing&& other) noexcept;
    FolderListing& operator=(FolderListing&& other) noexcept;
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    ~FolderListing();

    // The next entry; none at the end of the listing or when reading it fails. Entries whose kind
    // cannot be had are skipped.
    std::optional<FolderEntry> next();

    // The I/O error text when the last `next` ended because reading the listing failed, else
    // none (the listing simply ended).
    std::optional<std::string> read_error() const;

    // A subfolder of this one by name (not followed when it is a link), or none.
    std::optional<FolderListing> open_folder(std::string_view name) const;

    // The size in bytes of an entry of this folder (not followed when it is a link), or none when
    // it cannot be had. Opens no file.
    std::optional<std::uint64_t> size_of(std::string_view name) const;
    // The last-modified time of an entry of this folder (not followed when it is a link), to the
    // nanosecond, or none when it cannot be had. Opens no file.
    std::optional<std::chrono::system_clock::time_point> modified_of(std::string_view name) const;

  private:
    explicit FolderListing(void* dir) : dir_(dir) {}
    // Takes over an open folder descriptor (closed on failure).
    static std::optional<FolderListing> adopt(int fd);
    void* dir_ = nullptr;  // DIR*
    int read_errno_ = 0;   // set when the last `next` failed
};

}  // namespace talvorn::platform
