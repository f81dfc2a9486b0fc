#include "talvorn/minidump/source.hpp"

#include <algorithm>
#include <cstring>

namespace talvorn::minidump {

tl::expected<std::size_t, MinidumpError> MemorySource::read_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    if (n != 0) std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
}

namespace {

// Whether [offset, offset + length) lies inside a source of `size` bytes, without overflow. No
// bytes fit anywhere: reading nothing after seeking past the end is no error (a dump without
// streams may name any directory offset).
bool fits(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    return length == 0 || (offset <= size && length <= size - offset);
}

}  // namespace

tl::expected<void, MinidumpError> read_exact_at(ByteSource& source, std::uint64_t offset,
                                                std::span<std::uint8_t> out) {
    const auto size = source.size();
    if (!size) return tl::unexpected(size.error());
    if (!fits(*size, offset, out.size())) return tl::unexpected(end_of_file_error());
    std::size_t done = 0;
    while (done < out.size()) {
        const auto got = source.read_at(offset + done, out.subspan(done));
        if (!got) return tl::unexpected(got.error());
        // The source shrank after its size was taken.
        if (*got == 0) return tl::unexpected(end_of_file_error());
        done += *got;
    }
    return {};
}

tl::expected<std::vector<std::uint8_t>, MinidumpError> read_dump_range(ByteSource& source,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t length) {
    const auto size = source.size();
    if (!size) return tl::unexpected(size.error());
    if (!fits(*size, offset, length)) return tl::unexpected(end_of_file_error());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    auto read = read_exact_at(source, offset, bytes);
    if (!read) return tl::unexpected(read.error());
    return bytes;
}

}  // namespace talvorn::minidump
