/*
 * Builds minidump images in memory for tests. The constructor lays down a zeroed header and
 * directory for a fixed number of streams; each stream method then appends its data at the end and
 * fills the directory entry the caller names. Payloads are mostly placed before the list that
 * refers to them, since their offsets are known only once they are appended. The returned Placed
 * tells a test where the stream and its payloads landed.
 */
#include "dump_writer.hpp"

namespace talvorn::minidump::test {

namespace {

// Writes the low `size` bytes of the value, lowest byte first, and grows the buffer with zeros if
// the field ends past it. The value 0x1234 in two bytes becomes 34 12. At most 8 bytes, the width
// of the value.
void put(Bytes& out, std::size_t offset, std::uint64_t value, int size) {
    if (out.size() < offset + size) out.resize(offset + size, 0);
    for (int i = 0; i < size; ++i)
        out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// With two streams the image starts at 56 bytes, so the first append lands at 56. Entries that are
// never set stay all zero.
DumpWriter::DumpWriter(std::uint32_t stream_count) : bytes_(32 + 12 * stream_count, 0) {
    put_u32(0, 0x504D444D);
    put_u32(4, 0xA793);
    put_u32(8, stream_count);
    put_u32(12, directory_rva);
}

// Pads the image with zeros to a multiple of 4 first, so 45 bytes become 48 and the data starts
// there. The span must not view the image itself, because the resize may move its storage.
std::uint32_t DumpWriter::append(std::span<const std::uint8_t> bytes) {
    bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0);
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return at;
}

std::uint32_t DumpWriter::append_zeros(std::size_t count) {
    return append(Bytes(count, 0));
}

// The index is not checked against the stream count: one past the directory would overwrite stream
// data. Setting an entry again replaces it.
void DumpWriter::set_entry(std::uint32_t index, std::uint32_t type, std::uint32_t data_size,
                           std::uint32_t rva) {
    const std::size_t at = directory_rva + 12 * std::size_t{index};
    put_u32(at, type);
    put_u32(at + 4, data_size);
    put_u32(at + 8, rva);
}

void DumpWriter::put_u32(std::size_t offset, std::uint32_t value) {
    put(bytes_, offset, value, 4);
}

void DumpWriter::put_u64(std::size_t offset, std::uint64_t value) {
    put(bytes_, offset, value, 8);
}

// Stacks go in first, then a count and one 48-byte record per stack; two stacks give a list of 100
// bytes. Fields not written here stay zero. The items hold the stack offsets in the order given.
Placed DumpWriter::thread_list(std::uint32_t index, const std::vector<Memory>& stacks) {
    Placed placed;
    for (const auto& stack : stacks)
        placed.items.push_back(append(stack.bytes));
    Bytes list(4 + 48 * stacks.size(), 0);
    put(list, 0, stacks.size(), 4);
    for (std::size_t i = 0; i < stacks.size(); ++i) {
        const std::size_t at = 4 + 48 * i;
        // Thread ids are made up from the position: 0x1000, 0x1001 and so on.
        put(list, at, 0x1000 + i, 4);  // ThreadId
        put(list, at + 24, stacks[i].start, 8);
        put(list, at + 32, stacks[i].bytes.size(), 4);
        put(list, at + 36, placed.items[i], 4);
    }
    placed.rva = append(list);
    set_entry(index, 3, static_cast<std::uint32_t>(list.size()), placed.rva);
    return placed;
}

// Each 16-byte record carries its own data offset, so the ranges may be padded apart, unlike in
// memory64_list.
Placed DumpWriter::memory_list(std::uint32_t index, const std::vector<Memory>& ranges) {
    Placed placed;
    for (const auto& range : ranges)
        placed.items.push_back(append(range.bytes));
    Bytes list(4 + 16 * ranges.size(), 0);
    put(list, 0, ranges.size(), 4);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::size_t at = 4 + 16 * i;
        put(list, at, ranges[i].start, 8);
        put(list, at + 8, ranges[i].bytes.size(), 4);
        put(list, at + 12, placed.items[i], 4);
    }
    placed.rva = append(list);
    set_entry(index, 5, static_cast<std::uint32_t>(list.size()), placed.rva);
    return placed;
}

Placed DumpWriter::module_list(std::uint32_t index, const std::vector<Module>& modules) {
    Placed placed;
    for (const auto& module : modules) {
        const Bytes text = utf16le(module.name);
        Bytes string(4, 0);
        // The length counts bytes of text without the terminator: a two-letter name stores 4 and
        // takes 10 bytes in all.
        put(string, 0, text.size(), 4);
        string.insert(string.end(), text.begin(), text.end());
        string.insert(string.end(), {0, 0});  // the terminator the format keeps after the text
        placed.items.push_back(append(string));
    }
    Bytes list(4 + 108 * modules.size(), 0);
    put(list, 0, modules.size(), 4);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::size_t at = 4 + 108 * i;
        put(list, at, modules[i].base, 8);
        put(list, at + 8, modules[i].size, 4);
        put(list, at + 20, placed.items[i], 4);
    }
    placed.rva = append(list);
    set_entry(index, 4, static_cast<std::uint32_t>(list.size()), placed.rva);
    return placed;
}

// The list is appended as zeros to reserve its place, and filled in once the data's offset is
// known. Only that one base offset is stored, so the items hold a single entry however many ranges
// there are.
Placed DumpWriter::memory64_list(std::uint32_t index, const std::vector<Memory>& ranges) {
    Placed placed;
    Bytes list(16 + 16 * ranges.size(), 0);
    placed.rva = append(list);
    bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, 0);
    const auto base = static_cast<std::uint32_t>(bytes_.size());
    placed.items.push_back(base);
    // Inserted directly, not through append, whose padding would break the layout: a range's place
    // is the base plus the sizes before it. After a range of 5 bytes the next must start at base +
    // 5.
    for (const auto& range : ranges)
        bytes_.insert(bytes_.end(), range.bytes.begin(), range.bytes.end());
    put_u64(placed.rva, ranges.size());
    put_u64(placed.rva + 8, base);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        put_u64(placed.rva + 16 + 16 * i, ranges[i].start);
        put_u64(placed.rva + 16 + 16 * i + 8, ranges[i].bytes.size());
    }
    set_entry(index, 9, static_cast<std::uint32_t>(list.size()), placed.rva);
    return placed;
}

Placed DumpWriter::exception(std::uint32_t index, std::uint32_t code, std::uint64_t address,
                             std::uint32_t data_size) {
    Bytes record(data_size, 0);
    // Fields are written only where they fit whole, as put would otherwise grow the record past
    // data_size. A size of 20 gives a truncated record with the code but no address.
    if (record.size() >= 12) put(record, 8, code, 4);
    if (record.size() >= 32) put(record, 24, address, 8);
    Placed placed;
    placed.rva = append(record);
    set_entry(index, 6, data_size, placed.rva);
    return placed;
}

// Places raw bytes under any type, unchecked, which also allows malformed streams. The items stay
// empty.
Placed DumpWriter::stream(std::uint32_t index, std::uint32_t type,
                          std::span<const std::uint8_t> bytes) {
    Placed placed;
    placed.rva = append(bytes);
    set_entry(index, type, static_cast<std::uint32_t>(bytes.size()), placed.rva);
    return placed;
}

// Units are written as they are, low byte first and without a terminator, so an unpaired surrogate
// passes through unchanged.
Bytes utf16le(const std::u16string& text) {
    Bytes out;
    for (char16_t u : text) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// Copies the chars one for one with no check or terminator; bytes above 0x7F pass through too.
Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace talvorn::minidump::test
