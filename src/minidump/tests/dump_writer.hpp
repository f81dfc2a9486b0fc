#pragma once

// A test-side writer of minidumps: the 32-byte header at offset 0, a directory of a fixed number
// of entries right after it, then each piece of data appended at a 4-byte boundary. Entries that
// are never set read as type 0, size 0, offset 0.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvorn::minidump::test {

using Bytes = std::vector<std::uint8_t>;

// Memory of a thread's stack, a memory-list range or a memory64 range: its first address and
// its bytes.
struct Memory {
    std::uint64_t start = 0;
    Bytes bytes;
};

struct Module {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::u16string name;
};

// Where the pieces of a list landed.
struct Placed {
    std::uint32_t rva = 0;             // the stream's offset
    std::vector<std::uint32_t> items;  // each item's data (stack, range, module name)
};

class DumpWriter {
  public:
    explicit DumpWriter(std::uint32_t stream_count);

    static constexpr std::uint32_t directory_rva = 32;

    // Appends bytes at the next 4-byte boundary and returns their offset.
    std::uint32_t append(std::span<const std::uint8_t> bytes);
    std::uint32_t append_zeros(std::size_t count);

    void set_entry(std::uint32_t index, std::uint32_t type, std::uint32_t data_size,
                   std::uint32_t rva);
    // Overwrites the little-endian value at `offset`.
    void put_u32(std::size_t offset, std::uint32_t value);
    void put_u64(std::size_t offset, std::uint64_t value);

    // Each appends a stream's data (the stacks, ranges or names first) and sets entry `index` to
    // it with the list's exact size.
    Placed thread_list(std::uint32_t index, const std::vector<Memory>& stacks);
    Placed memory_list(std::uint32_t index, const std::vector<Memory>& ranges);
    Placed module_list(std::uint32_t index, const std::vector<Module>& modules);
    // The ranges' bytes back to back from the list's BaseRva (items[0]).
    Placed memory64_list(std::uint32_t index, const std::vector<Memory>& ranges);
    Placed exception(std::uint32_t index, std::uint32_t code, std::uint64_t address,
                     std::uint32_t data_size = 168);
    Placed stream(std::uint32_t index, std::uint32_t type, std::span<const std::uint8_t> bytes);

    const Bytes& bytes() const { return bytes_; }
    Bytes& bytes() { return bytes_; }

  private:
    Bytes bytes_;
};

// UTF-16LE bytes of a text (no terminator).
Bytes utf16le(const std::u16string& text);

// Bytes of an 8-bit text.
Bytes ascii(const std::string& text);

}  // namespace talvorn::minidump::test
