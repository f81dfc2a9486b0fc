#include "talvorn/platform/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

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

FolderListing::FolderListing(FolderListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
    if (this != &other) {
        if (dir_ != nullptr) ::closedir(as_dir(dir_));
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

FolderListing::~FolderListing() {
    if (dir_ != nullptr) ::closedir(as_dir(dir_));
}

std::optional<FolderEntry> FolderListing::next() {
    while (dirent* entry = ::readdir(as_dir(dir_))) {
        const char* name = entry->d_name;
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
                if (::fstatat(::dirfd(as_dir(dir_)), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = kind_of_mode(st.st_mode);
                break;
            }
            default:
                kind = EntryKind::other;
        }
        return FolderEntry{name, kind};
    }
    return std::nullopt;
}

std::optional<FolderListing> FolderListing::open_folder(std::string_view name) const {
    std::string child(name);
    return adopt(::openat(::dirfd(as_dir(dir_)), child.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::uint64_t> FolderListing::size_of(std::string_view name) const {
    std::string child(name);
    struct stat st;
    if (::fstatat(::dirfd(as_dir(dir_)), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace talvorn::platform
