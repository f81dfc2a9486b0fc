#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace talvorn::files {

// A file opened for reading at any offset; no file position is kept, so reads at one offset do
// not disturb reads at another. Closed with the object. Move-only; one thread at a time.
// Errors are the I/O error text ("No such file or directory (os error 2)").
class RandomAccessFile {
  public:
    static tl::expected<RandomAccessFile, std::string> open(const std::filesystem::path& path);
    // As `open`, refusing a symbolic link at the path itself instead of following it.
    static tl::expected<RandomAccessFile, std::string> open_no_link(
        const std::filesystem::path& path);

    RandomAccessFile(RandomAccessFile&& other) noexcept;
    RandomAccessFile& operator=(RandomAccessFile&& other) noexcept;
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;
    ~RandomAccessFile();

    // The file's current length in bytes.
    tl::expected<std::uint64_t, std::string> size() const;

    // The file's last modification time, from the open file.
    tl::expected<std::chrono::system_clock::time_point, std::string> modified() const;

    // Reads up to `out.size()` bytes at `offset` and returns how many: fewer only at the end of
    // the file, 0 at or past it.
    tl::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                   std::span<std::uint8_t> out) const;

    // Fills `out` with the bytes at `offset`; a file that ends first fails with "failed to fill
    // whole buffer".
    tl::expected<void, std::string> read_exact_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) const;

  private:
    explicit RandomAccessFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace talvorn::files
