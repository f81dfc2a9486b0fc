#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"

namespace ue_iostore {

// Decodes one compression block by its method name (ASCII case ignored): "" or "none" keeps the
// first min(input length, uncompressed size) bytes; "zlib" inflates a zlib stream, its output
// capped at `uncompressed_size`; "oodle" goes to `oodle_decompress` with the hints. Any other name
// is UnsupportedCompression with the lower-cased name.
tl::expected<std::vector<std::uint8_t>, IoStoreError> decompress_block(
    std::string_view method_name, std::span<const std::uint8_t> compressed,
    std::uint32_t uncompressed_size, std::span<const std::filesystem::path> oodle_hints);

}  // namespace ue_iostore
