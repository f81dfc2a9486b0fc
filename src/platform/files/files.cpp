#include "talvorn/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::files {

bool ReadError::not_found() const {
    return errnum == ENOENT;
}

namespace {

tl::expected<std::string, ReadError> read_opened(const std::filesystem::path& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        int e = errno;
        return tl::make_unexpected(ReadError{e, os_error_text(e)});
    }
    std::string out;
    char buffer[65536];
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

tl::expected<std::string, ReadError> checked_text(tl::expected<std::string, ReadError> bytes) {
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) {
        return tl::make_unexpected(ReadError{0, text::invalid_utf8_text});
    }
    return bytes;
}

}  // namespace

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
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int e = errno;
    if (e == EEXIST) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
        return EEXIST;
    }
    if (e != ENOENT || !path.has_relative_path() || path.parent_path() == path) return e;
    if (int parent = make_dirs(path.parent_path())) return parent;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    e = errno;
    struct stat info {};
    if (e == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    return e;
}

}  // namespace

tl::expected<void, std::string> create_dirs(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    if (int e = make_dirs(normal)) return tl::make_unexpected(os_error_text(e));
    return {};
}

namespace {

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

}  // namespace

tl::expected<void, std::string> write_file(const std::filesystem::path& path,
                                           std::string_view bytes, std::filesystem::perms mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    static_cast<mode_t>(mode & std::filesystem::perms::mask));
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = tl::make_unexpected(os_error_text(errno));
    return written;
}

tl::expected<void, std::string> write_atomic_via(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary,
                                                 std::string_view bytes,
                                                 std::filesystem::perms mode, Flush flush,
                                                 ReplaceStep* failed_step) {
    if (failed_step) *failed_step = ReplaceStep::write;
    // A left-over sibling is removed first, so the one written is created now, with `mode`.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return tl::make_unexpected(os_error_text(errno));
    }
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode & std::filesystem::perms::mask));
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    auto written = write_all(fd, bytes);
    if (written && flush == Flush::to_disk && ::fsync(fd) != 0) {
        written = tl::make_unexpected(os_error_text(errno));
    }
    if (::close(fd) != 0 && written) written = tl::make_unexpected(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = tl::make_unexpected(os_error_text(errno));
        if (failed_step) *failed_step = ReplaceStep::rename;
    }
    if (!written) ::unlink(temporary.c_str());
    return written;
}

tl::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                             std::string_view bytes, std::filesystem::perms mode,
                                             Flush flush) {
    // A name of its own per process and call, so two writers replacing one file never share a
    // sibling.
    static std::atomic<unsigned> counter{0};
    auto temporary = path;
    temporary += fmt::format(".tmp{}-{}", ::getpid(), counter.fetch_add(1));
    return write_atomic_via(path, temporary, bytes, mode, flush);
}

std::filesystem::path handoff_temporary_path(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    if (target.extension() == ".tmp") {
        temporary += ".tmp";
    } else {
        temporary.replace_extension("tmp");
    }
    return temporary;
}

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
    std::filesystem::rename(second, aside, error);
    if (!error) std::filesystem::rename(first, second, error);
    if (!error) std::filesystem::rename(aside, first, error);
    if (error) return tl::make_unexpected(os_error_text(error));
    return {};
}

}  // namespace talvorn::files
