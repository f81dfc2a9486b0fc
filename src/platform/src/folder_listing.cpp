/*
 * Walks a folder entry by entry through readdir and answers questions about single entries. The
 * FolderListing owns the directory stream, and lookups by name go through its descriptor, so they
 * stay with the opened folder even if its path is renamed. After next gives nullopt, read_error
 * tells the end of the folder from a failure.
 */
#include "talvorn/platform/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

namespace {

DIR* as_dir(void* dir) {
    return static_cast<DIR*>(dir);
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISLNK(mode)) return EntryKind::link;
    return EntryKind::other;
}

}  // namespace

// Takes over the descriptor in every case: on success the stream closes it later, on failure it is
// closed here. A negative value is accepted, so callers can pass the result of open directly.
std::optional<FolderListing> FolderListing::adopt(int fd) {
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    return FolderListing(dir);
}

std::optional<FolderListing> FolderListing::open(const std::filesystem::path& folder) {
    return adopt(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Like open, but keeps the reason for a failure.
tl::expected<FolderListing, std::string> FolderListing::open_checked(
    const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Read before close, which may change errno.
        int e = errno;
        ::close(fd);
        return tl::make_unexpected(os_error_text(e));
    }
    return FolderListing(dir);
}

// The source is left without a stream; it may be destroyed or assigned to, but not read.
FolderListing::FolderListing(FolderListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), read_errno_(std::exchange(other.read_errno_, 0)) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
    if (this != &other) {
        if (dir_ != nullptr) ::closedir(as_dir(dir_));
        dir_ = std::exchange(other.dir_, nullptr);
        read_errno_ = std::exchange(other.read_errno_, 0);
    }
    return *this;
}

FolderListing::~FolderListing() {
    if (dir_ != nullptr) ::closedir(as_dir(dir_));
}

std::optional<FolderEntry> FolderListing::next() {
    // Cleared on each call, so read_error speaks of the latest next only.
    read_errno_ = 0;
    for (;;) {
        // readdir answers null both at the end and on failure; only a failure sets errno.
        errno = 0;
        dirent* entry = ::readdir(as_dir(dir_));
        if (entry == nullptr) {
            read_errno_ = errno;
            return std::nullopt;
        }
        const char* name = entry->d_name;
        // Skips "." and ".." but keeps other names with a leading dot: in ".git" the second
        // character is 'g', so neither test matches.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        EntryKind kind;
        switch (entry->d_type) {
            case DT_REG:
                kind = EntryKind::file;
                break;
            case DT_DIR:
                kind = EntryKind::folder;
                break;
            case DT_LNK:
                kind = EntryKind::link;
                break;
            case DT_UNKNOWN: {
                // Some file systems do not report the type in the listing.
                struct stat st;
                // An entry that cannot be examined, for instance because it was removed meanwhile,
                // is skipped. The errno this leaves is reset at the top of the loop and not
                // mistaken for a read failure.
                if (::fstatat(::dirfd(as_dir(dir_)), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = kind_of_mode(st.st_mode);
                break;
            }
            // Sockets, pipes and devices.
            default:
                kind = EntryKind::other;
        }
        return FolderEntry{name, kind};
    }
}

std::optional<std::string> FolderListing::read_error() const {
    if (read_errno_ == 0) return std::nullopt;
    return os_error_text(read_errno_);
}

// O_NOFOLLOW makes a symbolic link fail here, so a walk down the tree is not led elsewhere by the
// last name.
std::optional<FolderListing> FolderListing::open_folder(std::string_view name) const {
    // A string_view need not end in a null character, which the system call requires.
    std::string child(name);
    return adopt(::openat(::dirfd(as_dir(dir_)), child.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// For a link this is the size of the link itself, not of its target.
std::optional<std::uint64_t> FolderListing::size_of(std::string_view name) const {
    std::string child(name);
    struct stat st;
    if (::fstatat(::dirfd(as_dir(dir_)), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::chrono::system_clock::time_point> FolderListing::modified_of(
    std::string_view name) const {
    std::string child(name);
    struct stat st;
    if (::fstatat(::dirfd(as_dir(dir_)), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    // Seconds and nanoseconds are added before the conversion: 5 s and 250000000 ns give 5.25 s
    // after the epoch, cut to the clock's own tick.
    const auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace talvorn::platform
