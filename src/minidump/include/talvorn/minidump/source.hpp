#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/minidump/error.hpp"

namespace talvorn::minidump {

// Bytes that can be read at any offset: a dump file, or bytes in memory. One caller at a time.
class ByteSource {
  public:
    virtual ~ByteSource() = default;

    // The source's length in bytes.
    virtual tl::expected<std::uint64_t, MinidumpError> size() = 0;

    // Reads up to `out.size()` bytes at `offset` into `out` and returns how many it read: fewer
    // only at the end of the source, 0 at or past it. Fails only when the source fails.
    virtual tl::expected<std::size_t, MinidumpError> read_at(std::uint64_t offset,
                                                             std::span<std::uint8_t> out) = 0;
};

// Where the slimmed copy goes: a file, an archive entry, a buffer. One caller at a time.
class ByteSink {
  public:
    virtual ~ByteSink() = default;

    // Writes all of `bytes` or fails.
    virtual tl::expected<void, MinidumpError> write(std::span<const std::uint8_t> bytes) = 0;
};

// A source over bytes the caller keeps alive (tests, the fuzzer).
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    tl::expected<std::uint64_t, MinidumpError> size() override { return bytes_.size(); }
    tl::expected<std::size_t, MinidumpError> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override;

  private:
    std::span<const std::uint8_t> bytes_;
};

// Fills `out` from `offset`, or fails with the end-of-file error when the source holds fewer
// bytes there (checked against the source's size before anything is read). Reading no bytes
// never fails, wherever `offset` lies.
tl::expected<void, MinidumpError> read_exact_at(ByteSource& source, std::uint64_t offset,
                                                std::span<std::uint8_t> out);

// A new buffer of exactly `length` bytes from `offset`. A range that reaches past the end of the
// source fails with the end-of-file error before any buffer is made, so a length taken from a
// dump cannot claim more memory than the source holds.
tl::expected<std::vector<std::uint8_t>, MinidumpError> read_dump_range(ByteSource& source,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t length);

}  // namespace talvorn::minidump
