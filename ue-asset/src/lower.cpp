/*
 * Lower-cases UTF-16 text through ICU, and returns the text unchanged when it is too long or ICU
 * reports a failure.
 */
#include "lower.hpp"

#include <climits>

#include <unicode/ustring.h>

namespace ue_asset::detail {

std::u16string unicode_lower(std::u16string_view text) {
    // Keeps the length, and the buffer with its 16 spare units, within the int32_t sizes ICU
    // takes.
    if (text.size() > INT32_MAX / 4) return std::u16string(text);
    const auto length = static_cast<int32_t>(text.size());
    // Full lower-casing can lengthen a text (U+0130 becomes two units); try with some room first.
    std::u16string out(text.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       length, "", &status);
        // On overflow ICU returns the length it needs, so the second attempt has enough room.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::u16string(text);
}

}  // namespace ue_asset::detail
