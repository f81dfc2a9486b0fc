// The base library over arbitrary bytes: the strict JSON reader and both writers, the UTF-8
// helpers and the counted-string reader. Every property checked here is one callers rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// What the reader takes, a writer writes without refusal, and that text reads back the same.
template <class Write>
void round_trip(const nlohmann::ordered_json& value, Write write) {
    auto text = write(value);
    check(text.has_value());
    auto again = talvorn::json::read_text<nlohmann::ordered_json>(*text);
    check(again.has_value() && *again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = talvorn::json;
    namespace text = talvorn::text;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto value = json::read_text<nlohmann::ordered_json>(bytes)) {
        round_trip(*value, [](const auto& v) { return json::to_compact(v); });
        round_trip(*value, [](const auto& v) { return json::to_pretty(v); });
    }

    const std::string lossy = text::lossy_utf8(bytes);
    check(text::is_valid_utf8(lossy));
    check(!text::is_valid_utf8(bytes) || lossy == bytes);
    check(text::is_valid_utf8(text::debug_quoted(bytes)));
    check(text::utf8_from_utf16(text::utf16_from_utf8(bytes)) == lossy);

    talvorn::bytes::Reader reader({data, size});
    while (auto s = reader.counted_string())
        check(text::is_valid_utf8(*s));
    return 0;
}
