/*
 * Serves reads at any offset of a read-only file through one owned descriptor, with -1 standing
 * for none. Both ways to open share a helper and differ only in the flags they add. A move hands
 * the descriptor over and leaves -1 behind, so it is closed once. The exact read is the partial
 * read plus a check of its count.
 */
#include "talvorn/files/random_access_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "talvorn/encoding/os_error.hpp"

namespace talvorn::files {

namespace {

tl::expected<int, std::string> open_for_reading(const std::filesystem::path& path, int flags) {
    int fd;
    // A signal can interrupt the open before it completes, so EINTR means try again. A folder
    // opens without error here and fails only when read.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    return fd;
}

}  // namespace

tl::expected<RandomAccessFile, std::string> RandomAccessFile::open(
    const std::filesystem::path& path) {
    return open_for_reading(path, 0).map([](int fd) { return RandomAccessFile(fd); });
}

tl::expected<RandomAccessFile, std::string> RandomAccessFile::open_no_link(
    const std::filesystem::path& path) {
    // O_NOFOLLOW covers the last path component only; links among the parent folders are still
    // followed.
    return open_for_reading(path, O_NOFOLLOW).map([](int fd) { return RandomAccessFile(fd); });
}

RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RandomAccessFile::~RandomAccessFile() {
    if (fd_ >= 0) ::close(fd_);
}

tl::expected<std::uint64_t, std::string> RandomAccessFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return tl::make_unexpected(os_error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<std::chrono::system_clock::time_point, std::string> RandomAccessFile::modified()
    const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return tl::make_unexpected(os_error_text(errno));
    // The nanoseconds count forward even before 1970: -1 s with 750,000,000 ns is -0.25 s.
    const auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

tl::expected<std::size_t, std::string> RandomAccessFile::read_at(
    std::uint64_t offset, std::span<std::uint8_t> out) const {
    constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    std::size_t done = 0;
    while (done < out.size()) {
        // Subtracting keeps the check from wrapping, as offset + done could. An offset of 2^63
        // answers 0 here; cast to off_t it would turn negative.
        if (offset > max_offset - done) return done;  // past any file's end
        const ssize_t got =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            // Bytes read by earlier rounds stay in `out`, but their count is lost.
            return tl::make_unexpected(os_error_text(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

tl::expected<void, std::string> RandomAccessFile::read_exact_at(std::uint64_t offset,
                                                                std::span<std::uint8_t> out) const {
    auto got = read_at(offset, out);
    if (!got) return tl::make_unexpected(std::move(got.error()));
    // With 4 bytes wanted at offset 8 of a 10-byte file, 2 arrive and stay in `out` despite the
    // error.
    if (*got != out.size()) return tl::make_unexpected(std::string("failed to fill whole buffer"));
    return {};
}

}  // namespace talvorn::files
