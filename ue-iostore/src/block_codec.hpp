#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "inflater.hpp"
#include "ue_iostore/error.hpp"

namespace ue_iostore::detail {

enum class BlockMethod { Stored, Zlib, Oodle, Unsupported };

struct MethodInfo {
    BlockMethod method = BlockMethod::Unsupported;
    std::string lowered;  // the lower-cased name, for UnsupportedCompression
};

MethodInfo classify_method(std::string_view name);

// Decodes one block. The result views either `compressed` (stored blocks) or `scratch`, which
// the call may overwrite; it stays valid until the next call with the same scratch.
tl::expected<std::span<const std::uint8_t>, IoStoreError> decode_block(
    const MethodInfo& method, std::span<const std::uint8_t> compressed,
    std::uint32_t uncompressed_size, std::span<const std::filesystem::path> hints,
    Inflater& inflater, std::vector<std::uint8_t>& scratch);

}  // namespace ue_iostore::detail
