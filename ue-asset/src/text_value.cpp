/*
 * Serializes a string as a culture-invariant text value: nine fixed bytes, then the counted
 * string.
 */
#include "ue_asset/text_value.hpp"

#include "talvorn/encoding/bytes.hpp"
#include "ue_asset/props.hpp"

namespace ue_asset {

std::vector<std::uint8_t> write_text_value(std::string_view text) {
    std::vector<std::uint8_t> out;
    talvorn::bytes::put_u32(out, 2);  // flags
    out.push_back(0xFF);              // history: culture-invariant string
    talvorn::bytes::put_u32(out, 1);  // a string follows
    // Empty text becomes length 1 and a lone zero byte, so the terminator is still counted.
    if (text.empty()) {
        talvorn::bytes::put_i32(out, 1);
        out.push_back(0);
    } else {
        write_counted_string(out, text);
    }
    return out;
}

}  // namespace ue_asset
