#pragma once

// Runs one reader over a bit text and describes what happened in one line, so tables of cases can
// state the outcome as text: "ok, 14 bits" or "<error display text>, after 25 bits", where the bit
// count is how far the reader moved the stream.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bit_writer.hpp"
#include "rizu_megalo/bits.hpp"
#include "rizu_megalo/error.hpp"

namespace rizu_megalo::test {

using AnyReader = std::function<Result<void>(BitStream&)>;

template <class Read>
AnyReader any_reader(Read read) {
    return [read](BitStream& stream) -> Result<void> {
        auto result = read(stream);
        if (!result) {
            return tl::make_unexpected(result.error());
        }
        return {};
    };
}

// `skip` leading bits are read before the reader runs, so a case can place the reader at any bit
// of a byte and end the data exactly where it wants.
inline std::string outcome(const AnyReader& read, std::string_view groups, std::uint32_t skip = 0) {
    const auto text = bit_text(groups);
    BitStream stream(text.bytes);
    if (skip > 0 && !read_bits(stream, skip)) {
        return "bad case: fewer bits than the skip";
    }
    const auto result = read(stream);
    const auto moved = stream.position() - skip;
    if (!result) {
        return fmt::format("{}, after {} bits", to_string(result.error()), moved);
    }
    return fmt::format("ok, {} bits", moved);
}

// Decodes a bit text with a reader that must succeed.
template <class Read>
auto decode(Read read, std::string_view groups) {
    const auto text = bit_text(groups);
    BitStream stream(text.bytes);
    auto result = read(stream);
    if (!result) {
        throw std::runtime_error(to_string(result.error()));
    }
    return *result;
}

}  // namespace rizu_megalo::test
