/*
 * Reads, writes, copies and swaps files through POSIX descriptors, handing failures back as errno
 * values or their text. The read functions share one loop, and the text variants add a UTF-8 check
 * on its result. New files come from one helper that removes the old entry and then creates
 * exclusively. Replacing writers build a complete sibling and rename it over the target, so a
 * reader opening the target finds the old content or the new. The sibling's name carries the
 * process id, which can later be parsed back out of it.
 */
#include "talvorn/files/files.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/files/open_no_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::files {

// Holds for ENOENT alone: a missing permission or a file used as a folder (ENOTDIR) does not count
// as absent.
bool ReadError::not_found() const {
    return errnum == ENOENT;
}

namespace {

// `flags` is added to the read-only open; the callers pass 0 to follow a link at the end of the
// path or O_NOFOLLOW to refuse one.
tl::expected<std::string, ReadError> read_opened(const std::filesystem::path& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        // errno is saved at once, since building the error text may itself change it.
        int e = errno;
        return tl::make_unexpected(ReadError{e, os_error_text(e)});
    }
    std::string out;
    // Room for the whole file at once, sized by the file this descriptor opened (never by the
    // path, which may name another file by now). Only a hint: a file that grows or shrinks while
    // it is read, or that tells no size (a process file), holds what the reads return.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) < out.max_size()) {
        out.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    // Loops until a read returns 0, because a short read does not mean the end of the file. An
    // empty file gives an empty string, not an error.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return tl::make_unexpected(ReadError{e, os_error_text(e)});
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Passes a read error through untouched. Bytes that are not UTF-8 give errnum 0, as no system call
// failed, so not_found() is false for them.
tl::expected<std::string, ReadError> checked_text(tl::expected<std::string, ReadError> bytes) {
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) {
        return tl::make_unexpected(ReadError{0, text::invalid_utf8_text});
    }
    return bytes;
}

}  // namespace

// O_NOFOLLOW covers the last component of the path only: a link there makes the open fail, while
// links among the parent folders are still followed. `mode` matters only when the flags create a
// file, and the process umask is taken off it.
tl::expected<int, std::string> open_no_link(const std::filesystem::path& path, int flags,
                                            std::filesystem::perms mode) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode & std::filesystem::perms::mask));
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    return fd;
}

tl::expected<std::string, ReadError> read_bytes(const std::filesystem::path& path) {
    return read_opened(path, 0);
}

tl::expected<std::string, ReadError> read_text(const std::filesystem::path& path) {
    return checked_text(read_bytes(path));
}

tl::expected<std::string, ReadError> read_bytes_no_link(const std::filesystem::path& path) {
    return read_opened(path, O_NOFOLLOW);
}

tl::expected<std::string, ReadError> read_text_no_link(const std::filesystem::path& path) {
    return checked_text(read_bytes_no_link(path));
}

// Splits three outcomes: the content, an empty optional when the path does not exist, and an error
// for the rest. A file of zero bytes yields an optional holding an empty string, so test the
// optional and not the string.
tl::expected<std::optional<std::string>, ReadError> read_if_exists(
    const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().not_found()) return std::optional<std::string>();
    return tl::make_unexpected(std::move(bytes.error()));
}

namespace {

// mkdir with every missing parent; 0 or the errno of the step that failed.
int make_dirs(const std::filesystem::path& path) {
    if (path.empty()) return 0;
    // Tries the whole path first, so parents are visited only when one is missing. For "a/b/c"
    // with only "a" present, this fails with ENOENT, the recursion makes "a/b", and the second
    // mkdir below makes "a/b/c".
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int e = errno;
    if (e == EEXIST) {
        struct stat info {};
        // stat follows links, so a link to a folder counts as the folder. A plain file or a
        // dangling link at this name stays EEXIST.
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
        return EEXIST;
    }
    // Only a missing parent is worth recursing for. The other two tests end the recursion at the
    // root, which has no parent but itself; a relative path ends at the empty path above.
    if (e != ENOENT || !path.has_relative_path() || path.parent_path() == path) return e;
    if (int parent = make_dirs(path.parent_path())) return parent;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    e = errno;
    struct stat info {};
    // Another process may have made the folder between the two mkdir calls, which is as good as
    // having made it here.
    if (e == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    return e;
}

}  // namespace

tl::expected<void, std::string> create_dirs(const std::filesystem::path& path) {
    // Normalizing is purely lexical: "a/../b/" becomes "b/", so "a" is not created on the way. The
    // next line then drops the trailing slash, which leaves an empty file name, and gives "b".
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    if (int e = make_dirs(normal)) return tl::make_unexpected(os_error_text(e));
    return {};
}

namespace {

// One write may take only part of the bytes, so the view shrinks by what was taken until nothing
// is left. Empty input succeeds without a system call.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Removes the entry at `path` (a file or a link, never what a link points to) and creates a new
// file there: O_EXCL together with O_NOFOLLOW refuses a link that appears in between instead of
// following it. The descriptor, or the I/O error text.
tl::expected<int, std::string> create_new(const std::filesystem::path& path,
                                          std::filesystem::perms mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return tl::make_unexpected(os_error_text(errno));
    }
    return open_no_link(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

}  // namespace

// Writes at `path` itself, without a sibling or a flush: the old entry is gone before the first
// byte is written, and after a failed write the part written so far stays. Use write_atomic where
// readers must not see that.
tl::expected<void, std::string> write_file(const std::filesystem::path& path,
                                           std::string_view bytes, std::filesystem::perms mode) {
    auto created = create_new(path, mode);
    if (!created) return tl::make_unexpected(std::move(created.error()));
    const int fd = *created;
    auto written = write_all(fd, bytes);
    // close runs even after a failed write, so the descriptor is not leaked; its error is reported
    // only if no earlier one is held, since some file systems report a failed write only here.
    if (::close(fd) != 0 && written) written = tl::make_unexpected(os_error_text(errno));
    return written;
}

tl::expected<NewFile, std::string> NewFile::create(const std::filesystem::path& path,
                                                   std::filesystem::perms mode) {
    auto created = create_new(path, mode);
    if (!created) return tl::make_unexpected(std::move(created.error()));
    return NewFile(*created);
}

// -1 marks an object that owns no descriptor: the moved-from one gives its descriptor up, so
// exactly one destructor closes it.
NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number, which the
    // system may hand to another file.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closes without a way to report an error; callers that need to know the data was accepted call
// close() first.
NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The first failure closes the descriptor for good, so later calls to write or close answer EBADF
// and cannot append after a gap. The part-written file stays at its path.
tl::expected<void, std::string> NewFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return tl::make_unexpected(os_error_text(EBADF));
    auto written = write_all(fd_, bytes::as_text(bytes));
    if (!written) {
        ::close(fd_);
        fd_ = -1;
    }
    return written;
}

tl::expected<void, std::string> NewFile::close(Flush flush) {
    if (fd_ < 0) return tl::make_unexpected(os_error_text(EBADF));
    // Ownership is given up before the flush and the close, so whatever they return, the
    // destructor does not close the same number again.
    const int fd = std::exchange(fd_, -1);
    tl::expected<void, std::string> closed;
    if (flush == Flush::to_disk && ::fsync(fd) != 0)
        closed = tl::make_unexpected(os_error_text(errno));
    if (::close(fd) != 0 && closed) closed = tl::make_unexpected(os_error_text(errno));
    return closed;
}

// `temporary` must lie on the same file system as `path`, as rename does not cross file systems.
// `failed_step` may be null and means something only when an error is returned: it starts as
// `write` and changes only if the rename fails.
tl::expected<void, std::string> write_atomic_via(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary,
                                                 std::string_view bytes,
                                                 std::filesystem::perms mode, Flush flush,
                                                 ReplaceStep* failed_step) {
    if (failed_step) *failed_step = ReplaceStep::write;
    // A left-over sibling is removed first, so the one written is created now, with `mode`.
    auto created = create_new(temporary, mode);
    if (!created) return tl::make_unexpected(std::move(created.error()));
    const int fd = *created;
    auto written = write_all(fd, bytes);
    // The flush comes before the rename, so the final name is not given to content that has yet to
    // reach the disk.
    if (written && flush == Flush::to_disk && ::fsync(fd) != 0) {
        written = tl::make_unexpected(os_error_text(errno));
    }
    if (::close(fd) != 0 && written) written = tl::make_unexpected(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = tl::make_unexpected(os_error_text(errno));
        if (failed_step) *failed_step = ReplaceStep::rename;
    }
    // On failure the sibling is removed and `path` keeps its former entry.
    if (!written) ::unlink(temporary.c_str());
    return written;
}

namespace {

// A sibling name of its own per process and call, so two writers replacing one file never share
// one: the target's name, ".tmp", the process id, "-" and a counter.
std::filesystem::path unique_temporary(const std::filesystem::path& path) {
    // Shared by all threads of the process; fetch_add gives each call a different number. In
    // process 1234 the first call for "a.json" gives "a.json.tmp1234-0".
    static std::atomic<unsigned> counter{0};
    auto temporary = path;
    temporary += fmt::format(".tmp{}-{}", ::getpid(), counter.fetch_add(1));
    return temporary;
}

// Copies the rest of `from` to `to`: in the kernel where it can, else through a buffer. 0 or the
// errno of the failed step, with `reading` telling whether it was a read of `from`.
int copy_descriptor(int from, int to, std::uint64_t& copied, bool& reading) {
    bool in_kernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (in_kernel) {
            // Null offsets make the call use and advance both descriptors' own positions, so the
            // buffered path can take over midway without repeating or skipping bytes. It moves at
            // most 1 GiB per call, and 0 means the end of `from`.
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // Not offered between these files (another file system type, an old kernel): copy
            // through the buffer. Nothing was copied by the failed call.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                in_kernel = false;
                buffer.resize(1 << 20);
                continue;
            }
            // The call does not say which side failed: a failed read of `from` shows again in
            // a plain read.
            const int e = errno;
            char probe = 0;
            // `copied` equals the read position only if `from` stood at its start when the copy
            // began, as it does in copy_replacing. pread leaves that position alone.
            reading = ::pread(from, &probe, 1, static_cast<off_t>(copied)) < 0;
            return reading ? errno : e;
        }
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            reading = true;
            return errno;
        }
        if (n == 0) return 0;
        std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        while (!piece.empty()) {
            const ssize_t w = ::write(to, piece.data(), piece.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            piece.remove_prefix(static_cast<std::size_t>(w));
        }
        copied += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

tl::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                             std::string_view bytes, std::filesystem::perms mode,
                                             Flush flush) {
    return write_atomic_via(path, unique_temporary(path), bytes, mode, flush);
}

// Follows a link at `source`, and swaps the finished copy in by rename, so `target` is untouched
// on failure. Returns the number of bytes copied.
tl::expected<std::uint64_t, CopyError> copy_replacing(const std::filesystem::path& source,
                                                      const std::filesystem::path& target,
                                                      std::filesystem::perms mode) {
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return tl::make_unexpected(CopyError{source, os_error_text(errno)});
    const std::filesystem::path temporary = unique_temporary(target);
    auto created = create_new(temporary, mode);
    if (!created) {
        ::close(from);
        return tl::make_unexpected(CopyError{target, std::move(created.error())});
    }
    std::uint64_t copied = 0;
    bool reading = false;
    int e = copy_descriptor(from, *created, copied, reading);
    ::close(from);
    if (::close(*created) != 0 && e == 0) e = errno;
    if (e == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(temporary.c_str());
        // The error names the side that failed; a failed close or rename leaves `reading` false
        // and so counts against the target.
        return tl::make_unexpected(CopyError{reading ? source : target, os_error_text(e)});
    }
    return copied;
}

std::filesystem::path handoff_temporary_path(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    // "a.json" gives "a.tmp", but for "a.tmp" replacing the extension would give the target
    // itself, so it becomes "a.tmp.tmp".
    if (target.extension() == ".tmp") {
        temporary += ".tmp";
    } else {
        temporary.replace_extension("tmp");
    }
    return temporary;
}

// Only the rename is tried again, up to `attempts` times with `pause` after each failure; a failed
// write returns false at once.
bool write_handoff(const std::filesystem::path& target, std::string_view bytes, int attempts,
                   std::chrono::milliseconds pause) {
    const std::filesystem::path temporary = handoff_temporary_path(target);
    if (!write_file(temporary, bytes)) return false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::error_code error;
        std::filesystem::rename(temporary, target, error);
        if (!error) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

tl::expected<void, std::string> exchange_entries(const std::filesystem::path& first,
                                                 const std::filesystem::path& second) {
    // Swaps both names in one step, so neither is missing in between. Both entries must exist.
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return tl::make_unexpected(os_error_text(e));
    // A file system without the exchange: the second entry steps aside, the first takes its
    // name, and the second takes the first's name.
    std::filesystem::path aside = second;
    aside += fmt::format(".aside{}", ::getpid());
    std::error_code error;
    // The order matters: renaming `first` onto `second` straight away would replace the second
    // entry. Each step runs only if the one before it succeeded.
    std::filesystem::rename(second, aside, error);
    if (!error) std::filesystem::rename(first, second, error);
    if (!error) std::filesystem::rename(aside, first, error);
    if (error) return tl::make_unexpected(os_error_text(error));
    return {};
}

// The reverse of unique_temporary: "a.json.tmp1234-0" gives 1234. The last ".tmp" is used, so a
// target whose own name contains ".tmp" still parses.
std::optional<int> temporary_writer(std::string_view file_name) {
    const std::size_t at = file_name.rfind(".tmp");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = file_name.substr(at + 4);
    int pid = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // Refuses a missing, overflowing or non-positive number, then a name that ends after it. The
    // end test must come before `*end`, which would otherwise read past the view.
    if (error != std::errc() || end == rest.data() || pid <= 0 ||
        end == rest.data() + rest.size() || *end != '-') {
        return std::nullopt;
    }
    const std::string_view counter(end + 1, rest.data() + rest.size() - (end + 1));
    // The counter must be digits to the very end, so "a.tmp12-" and "a.tmp12-3x" are not taken for
    // temporaries.
    if (counter.empty() || !std::all_of(counter.begin(), counter.end(), text::is_ascii_digit)) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace talvorn::files
