#pragma once

// The strings of a name batch, as the package reader and the script-object reader both read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace ue_asset::detail {

// Reads the `count` strings at the reader's position, string i described by the 16-bit
// big-endian header at `headers_at + 2 * i` (the caller has checked that the headers lie in the
// reader's data): its top bit marks UTF-16LE characters, else 8-bit ones (read as lossy UTF-8),
// and its other 15 bits give the length in characters. A string that does not fit fails with the
// reader's ShortRead, which begins where that string does.
inline tl::expected<std::vector<std::string>, talvorn::bytes::ShortRead> read_name_strings(
    talvorn::bytes::Reader& r, std::size_t headers_at, std::uint32_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    const std::uint8_t* headers = r.data().data() + headers_at;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t header = talvorn::bytes::load_u16_be(headers + 2 * std::size_t{i});
        const bool wide = (header & 0x8000) != 0;
        const std::size_t length = header & 0x7FFF;
        auto text = r.take(wide ? 2 * length : length);
        if (!text) return tl::unexpected(text.error());
        names.push_back(wide ? talvorn::text::utf16le_lossy(*text)
                             : talvorn::text::lossy_utf8(*text));
    }
    return names;
}

}  // namespace ue_asset::detail
