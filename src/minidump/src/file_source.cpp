/*
 * Adapts a random access file to the byte source interface. Each call goes straight to the file,
 * and a failure's text is moved into an I/O error. A short read is passed on as a success, so the
 * caller has to look at the returned count.
 */
#include "talvorn/minidump/file_source.hpp"

#include <utility>

namespace talvorn::minidump {

tl::expected<FileSource, MinidumpError> FileSource::open(const std::filesystem::path& path) {
    auto file = files::RandomAccessFile::open(path);
    if (!file) return tl::unexpected(io_error(std::move(file.error())));
    return FileSource(std::move(*file));
}

tl::expected<std::uint64_t, MinidumpError> FileSource::size() {
    auto size = file_.size();
    if (!size) return tl::unexpected(io_error(std::move(size.error())));
    return *size;
}

tl::expected<std::size_t, MinidumpError> FileSource::read_at(std::uint64_t offset,
                                                             std::span<std::uint8_t> out) {
    auto got = file_.read_at(offset, out);
    if (!got) return tl::unexpected(io_error(std::move(got.error())));
    return *got;
}

}  // namespace talvorn::minidump
