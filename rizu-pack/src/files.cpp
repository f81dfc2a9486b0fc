/*
 * Wraps C file streams and the filesystem rename so that failures come back as the system's
 * message text. Reading and writing work on whole files, and both clear errno first so that an old
 * value is not reported as the cause.
 */
#include "files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace rizu_pack::detail {

namespace {

// Drops the result of fclose, which is enough for reading and for paths that already failed;
// write_file closes by hand to see it.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A stream call may fail without setting errno; the fallback avoids reporting error 0.
int errno_or(int fallback) {
    return errno != 0 ? errno : fallback;
}

}  // namespace

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    errno = 0;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return tl::unexpected(os_error_text(errno_or(EIO)));
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, f.get());
        bytes.append(buffer, got);
        // A short read means end of file or an error, told apart by ferror below. A file of
        // exactly 65536 bytes takes a second read that returns 0.
        if (got < sizeof buffer) break;
    }
    // A folder opens like a file here and fails on its first read.
    if (std::ferror(f.get())) return tl::unexpected(os_error_text(errno_or(EIO)));
    return bytes;
}

tl::expected<void, std::string> write_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
    errno = 0;
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return tl::unexpected(os_error_text(errno_or(EIO)));
    // An empty span may have a null data pointer, so fwrite is skipped and the file stays empty.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        return tl::unexpected(os_error_text(errno_or(EIO)));
    }
    if (std::fflush(f.get()) != 0) return tl::unexpected(os_error_text(errno_or(EIO)));
    // Closing can still report a failed write. Ownership is given up first because the stream is
    // gone even when fclose fails, and the deleter must not close it again.
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) return tl::unexpected(os_error_text(errno_or(EIO)));
    return {};
}

tl::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) return tl::unexpected(os_error_text(ec));
    return {};
}

}  // namespace rizu_pack::detail
