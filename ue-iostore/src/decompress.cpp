/*
 * Turns one compressed block into plain bytes by a method given as text. classify_method maps the
 * name to an enum, and decode_block runs the matching decoder and returns a view, so one Inflater
 * and one scratch buffer can serve many blocks. decompress_block wraps both for a single block and
 * returns bytes that the caller owns.
 */
#include "ue_iostore/decompress.hpp"

#include <algorithm>

#include "block_codec.hpp"
#include "talvorn/encoding/text.hpp"
#include "ue_iostore/oodle.hpp"

namespace ue_iostore {

namespace detail {

MethodInfo classify_method(std::string_view name) {
    // A name that matches no branch keeps the method MethodInfo starts with; the lowered name is
    // kept for the error text.
    MethodInfo info;
    info.lowered = talvorn::text::ascii_lower(name);
    if (info.lowered.empty() || info.lowered == "none") {
        info.method = BlockMethod::Stored;
    } else if (info.lowered == "zlib") {
        info.method = BlockMethod::Zlib;
    } else if (info.lowered == "oodle") {
        info.method = BlockMethod::Oodle;
    }
    return info;
}

tl::expected<std::span<const std::uint8_t>, IoStoreError> decode_block(
    const MethodInfo& method, std::span<const std::uint8_t> compressed,
    std::uint32_t uncompressed_size, std::span<const std::filesystem::path> hints,
    Inflater& inflater, std::vector<std::uint8_t>& scratch) {
    switch (method.method) {
        case BlockMethod::Stored:
            // The view points into the input, not into scratch, so it lasts only as long as the
            // caller's buffer. Input beyond uncompressed_size is cut off, and shorter input gives
            // a shorter block.
            return compressed.first(std::min<std::size_t>(compressed.size(), uncompressed_size));
        case BlockMethod::Zlib: {
            scratch.resize(uncompressed_size);
            auto done = inflater.inflate(compressed, scratch);
            if (!done) return tl::unexpected(done.error());
            // A stream that ends early leaves a shorter block, which is not an error here.
            scratch.resize(*done);
            return std::span<const std::uint8_t>(scratch);
        }
        case BlockMethod::Oodle: {
            auto out = oodle_decompress(compressed, uncompressed_size, hints);
            if (!out) return tl::unexpected(out.error());
            scratch = std::move(*out);
            return std::span<const std::uint8_t>(scratch);
        }
        case BlockMethod::Unsupported:
            break;
    }
    return tl::unexpected(IoStoreError::unsupported_compression(method.lowered));
}

}  // namespace detail

tl::expected<std::vector<std::uint8_t>, IoStoreError> decompress_block(
    std::string_view method_name, std::span<const std::uint8_t> compressed,
    std::uint32_t uncompressed_size, std::span<const std::filesystem::path> oodle_hints) {
    detail::Inflater inflater;
    std::vector<std::uint8_t> scratch;
    auto decoded = detail::decode_block(detail::classify_method(method_name), compressed,
                                        uncompressed_size, oodle_hints, inflater, scratch);
    if (!decoded) return tl::unexpected(decoded.error());
    // A stored block is a view of the input and has to be copied; a decoded one already fills
    // scratch.
    if (decoded->data() == scratch.data() && decoded->size() == scratch.size()) return scratch;
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

}  // namespace ue_iostore
