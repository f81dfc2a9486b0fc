/*
 * Splits a number into its digits and a power of ten by taking apart what `std::to_chars` writes.
 * The value must be finite and not negative, since a minus sign would be counted among the digits.
 */
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace talvorn::json {

// Digits and decimal exponent of the shortest round-trip form: value = digits * 10^k.
template <class F>
inline void shortest_digits(F value, std::string& digits, int& k) {
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t e = text.find('e');
    digits.clear();
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    bool negative = exp_text.front() == '-';
    // `std::from_chars` does not accept a plus sign, so the sign is taken off first.
    exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative) exponent = -exponent;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    // 12.5 is written "1.25e+01": digits "125", so k = 1 - 2 = -1.
    k = exponent - static_cast<int>(digits.size() - 1);
}

}  // namespace talvorn::json
