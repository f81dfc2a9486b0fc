#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "talvorn/files/random_access_file.hpp"
#include "talvorn/minidump/source.hpp"

namespace talvorn::minidump {

// A dump file read at any offset. Reads do not move a file position, so planning and writing can
// share one open file. Failures are I/O errors with the system's text.
class FileSource final : public ByteSource {
  public:
    explicit FileSource(files::RandomAccessFile file) : file_(std::move(file)) {}

    // Opens the file for reading; fails with the I/O error.
    static tl::expected<FileSource, MinidumpError> open(const std::filesystem::path& path);

    tl::expected<std::uint64_t, MinidumpError> size() override;
    tl::expected<std::size_t, MinidumpError> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override;

  private:
    files::RandomAccessFile file_;
};

}  // namespace talvorn::minidump
