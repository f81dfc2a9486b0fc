#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

namespace ue_asset {

// Global object index of a script object to its path: the names of its outer chain, outermost
// first, joined with "/", its own name last (as "/Script/Engine/DataTable").
using ScriptObjectMap = std::unordered_map<std::uint64_t, std::string>;

enum class ZenErrorKind { EndsEarly, MalformedNames };

struct ZenError {
    ZenErrorKind kind = ZenErrorKind::MalformedNames;
    std::uint64_t offset = 0;  // EndsEarly
    friend bool operator==(const ZenError&, const ZenError&) = default;
};

// The fixed display text, e.g. "package name batch is malformed".
std::string to_string(const ZenError& error);

// Paths are built through at most this many levels of outers below an object (17 names).
inline constexpr int kMaxOuterDepth = 16;

// Decodes the ScriptObjects chunk of the global container.
tl::expected<ScriptObjectMap, ZenError> parse_script_objects(std::span<const std::uint8_t> bytes);

// The object's own name (the last "/"-separated part of its path), or none when the index is
// not in the map.
std::optional<std::string_view> script_object_name(const ScriptObjectMap& map, std::uint64_t index);

}  // namespace ue_asset
