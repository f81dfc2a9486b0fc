#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn::zip::detail {

// One record of a ZIP central directory, with ZIP64 values already applied.
struct CentralRecord {
    std::string name;  // raw bytes as stored
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;
};

// The archive's bytes as the directory reader takes them: held in memory or read from a file.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The archive's length, fixed when the source was made.
    virtual std::uint64_t size() const = 0;
    // The `count` bytes at `offset`, which the caller has checked lie within `size()`. The view
    // stays valid until the next call. Fails with a short text when they cannot be read.
    virtual tl::expected<std::span<const std::uint8_t>, std::string> bytes_at(
        std::uint64_t offset, std::size_t count) = 0;
};

// Reads the end-of-central-directory record (and its ZIP64 form) and every central record,
// checking each length against the bytes there and each count against the room it needs
// before anything is reserved. The records come sorted by local header offset, the order in
// which the members lie in the archive. Fails with a short text on anything malformed, on a
// split archive, and on two records that name the same local header.
tl::expected<std::vector<CentralRecord>, std::string> read_central_directory(ByteSource& archive);

// The first `count` bytes of a member's data, found through its local header; fails when the
// local header or those bytes lie outside the archive. The view lasts until the source's next
// read.
tl::expected<std::span<const std::uint8_t>, std::string> member_data_prefix(
    ByteSource& archive, const CentralRecord& record, std::size_t count);

}  // namespace talvorn::zip::detail
