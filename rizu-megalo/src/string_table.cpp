/*
 * Reads a table of strings in two stages: first a list of entries with offsets, then one shared
 * byte buffer that the offsets point into. read_string_table takes both from the stream and
 * build_strings cuts the texts out, returning one per entry in the same order, so an entry's index
 * stays valid as a string index.
 */
#include "rizu_megalo/string_table.hpp"

#include <algorithm>

#include "read_support.hpp"
#include "talvorn/encoding/text.hpp"

namespace rizu_megalo {

namespace {

constexpr int slots_per_string = 12;

}  // namespace

Result<std::vector<std::string>> read_string_table(BitStream& stream, std::uint32_t count_bits,
                                                   std::uint32_t offset_bits,
                                                   std::uint32_t size_bits) {
    // A count of zero ends the table right after this field: no size, compression flag or buffer
    // is read.
    MEGALO_ASSIGN_OR_RETURN(const auto count, read_bits(stream, count_bits));
    std::vector<std::optional<std::uint64_t>> offsets;
    // Every entry takes at least its twelve presence bits, so the bits left bound the entries
    // worth reserving for.
    offsets.reserve(std::min<std::uint64_t>(count, stream.remaining() / slots_per_string));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::optional<std::uint64_t> offset;
        for (int slot = 0; slot < slots_per_string; ++slot) {
            MEGALO_ASSIGN_OR_RETURN(const bool present, read_bool(stream));
            // Here 1 means present, the reverse of read_optional. The first offset found is kept
            // and later ones are read just to stay in step with the stream. An optional is needed
            // because 0 is a real offset.
            if (present) {
                MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, offset_bits));
                if (!offset) {
                    offset = value;
                }
            }
        }
        offsets.push_back(offset);
    }
    if (count == 0) {
        return std::vector<std::string>{};
    }

    MEGALO_ASSIGN_OR_RETURN(const auto size, read_bits(stream, size_bits));
    if (size > string_buffer_limit) {
        return detail::refuse("string table {:#x} bytes; the simulation's buffer holds {:#x}", size,
                              string_buffer_limit);
    }
    MEGALO_ASSIGN_OR_RETURN(const bool compressed, read_bool(stream));
    if (compressed) {
        return detail::refuse("a compressed string table");
    }
    // The buffer is read byte by byte; when it runs past the end of the data, the byte that does
    // not fit is reported without allocating for the rest.
    const std::uint64_t whole_bytes = stream.remaining() / 8;
    if (size > whole_bytes) {
        // With 20 bits left there are 2 whole bytes, so the error points 16 bits on and asks for
        // 8, as reading byte by byte would.
        return tl::make_unexpected(eof_error(stream.position() + whole_bytes * 8, 8));
    }
    std::vector<std::uint8_t> buffer(size);
    for (auto& byte : buffer) {
        MEGALO_ASSIGN_OR_RETURN(const auto value, read_bits(stream, 8));
        byte = static_cast<std::uint8_t>(value);
    }
    return build_strings(offsets, buffer);
}

std::vector<std::string> build_strings(std::span<const std::optional<std::uint64_t>> offsets,
                                       std::span<const std::uint8_t> buffer) {
    std::vector<std::string> texts;
    texts.reserve(offsets.size());
    for (const auto& offset : offsets) {
        // An entry with no offset, or one at or past the buffer's end, still yields an empty
        // string to keep the indexes aligned.
        if (!offset || *offset >= buffer.size()) {
            texts.emplace_back();
            continue;
        }
        const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(*offset);
        // The text stops before the first zero byte, or at the buffer's end if there is none.
        // Entries may overlap or share bytes.
        const auto end = std::find(begin, buffer.end(), std::uint8_t{0});
        texts.push_back(talvorn::text::lossy_utf8(std::span<const std::uint8_t>(begin, end)));
    }
    return texts;
}

}  // namespace rizu_megalo
