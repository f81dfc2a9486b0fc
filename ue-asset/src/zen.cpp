/*
 * Reads a table of script objects and turns it into a map from object index to slash-joined path.
 * The name batch comes first, because the 32-byte entries after it refer to names by position. The
 * entries are collected with their outer links unresolved, and Paths then follows those links to
 * build the full paths.
 */
#include "ue_asset/zen.hpp"

#include <vector>

#include <fmt/format.h>

#include "name_batch.hpp"
#include "talvorn/encoding/bytes.hpp"

namespace ue_asset {
namespace {

using talvorn::bytes::Reader;

constexpr std::uint32_t kMaxNames = 1000000;
// Marks an object that has no outer, which ends the walk in Paths.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

ZenError malformed() {
    return {ZenErrorKind::MalformedNames, 0};
}
ZenError ends_early(std::size_t offset) {
    return {ZenErrorKind::EndsEarly, offset};
}

// Only the headers and strings of the batch are used; the total, the hash version and the
// hashes are passed over unread.
tl::expected<std::vector<std::string>, ZenError> read_names(Reader& r) {
    auto count = r.u32();
    if (!count) return tl::unexpected(malformed());
    const std::uint32_t n = *count;
    // An empty batch is just its count; nothing more is consumed.
    if (n == 0) return std::vector<std::string>{};
    if (n > kMaxNames) return tl::unexpected(malformed());
    if (!r.skip(12 + 8 * std::uint64_t{n})) return tl::unexpected(malformed());
    // The headers are skipped but their position is kept, since read_name_strings needs it while
    // the reader already stands at the strings.
    const std::size_t headers_at = r.pos();
    if (!r.skip(2 * std::uint64_t{n})) return tl::unexpected(malformed());
    auto strings = detail::read_name_strings(r, headers_at, n);
    if (!strings) return tl::unexpected(malformed());
    return std::move(*strings);
}

struct Object {
    std::string name;
    std::uint64_t outer = kNone;
};

// Builds paths recursively and remembers each result, so shared outers are joined once. It holds a
// reference, so the object map must outlive it.
class Paths {
  public:
    explicit Paths(const std::unordered_map<std::uint64_t, Object>& objects) : objects_(objects) {}

    std::string path(std::uint64_t index, int depth) {
        // The depth limit also ends the recursion when outers form a cycle.
        if (index == kNone || depth > kMaxOuterDepth) return {};
        if (auto it = memo_.find(index); it != memo_.end()) return it->second;
        auto it = objects_.find(index);
        // An unknown outer yields an empty path, so the object that names it is treated as a root.
        if (it == objects_.end()) return {};
        std::string outer = path(it->second.outer, depth + 1);
        std::string p = outer.empty() ? it->second.name : outer + "/" + it->second.name;
        memo_.emplace(index, p);
        return p;
    }

  private:
    const std::unordered_map<std::uint64_t, Object>& objects_;
    std::unordered_map<std::uint64_t, std::string> memo_;
};

}  // namespace

std::string to_string(const ZenError& e) {
    switch (e.kind) {
        case ZenErrorKind::EndsEarly:
            return fmt::format("package data ends early at 0x{:x}", e.offset);
        case ZenErrorKind::MalformedNames:
            return "package name batch is malformed";
    }
    return "script objects error";
}

tl::expected<ScriptObjectMap, ZenError> parse_script_objects(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    auto names = read_names(r);
    if (!names) return tl::unexpected(names.error());
    const std::size_t count_at = r.pos();
    auto count = r.u32();
    if (!count) return tl::unexpected(ends_early(count_at));

    std::unordered_map<std::uint64_t, Object> objects;
    // The count comes from the input, so the reservation is capped by the entries that can still
    // follow: with 320 bytes left, at most 10.
    objects.reserve(std::min<std::size_t>(*count, r.remaining() / 32));
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t at = r.pos();
        auto entry = r.take(32);
        if (!entry) return tl::unexpected(ends_early(at));
        const std::uint8_t* e = entry->data();
        const std::uint32_t name_index = talvorn::bytes::load_u32_le(e) & 0x3FFFFFFF;
        const std::uint32_t number = talvorn::bytes::load_u32_le(e + 4);
        Object o;
        // An index outside the batch leaves the name empty and does not fail the parse.
        if (name_index < names->size()) o.name = (*names)[name_index];
        // The stored number is one above the suffix: 0 adds nothing, 1 adds "_0" and 5 adds "_4".
        if (number != 0) o.name += fmt::format("_{}", number - 1);
        o.outer = talvorn::bytes::load_u64_le(e + 16);
        // When two entries share an index, the later one wins.
        objects.insert_or_assign(talvorn::bytes::load_u64_le(e + 8), std::move(o));
    }

    ScriptObjectMap map;
    map.reserve(objects.size());
    // Resolved only after the last entry is read, since an outer may come later in the table than
    // the objects inside it.
    Paths paths(objects);
    for (const auto& [index, object] : objects)
        map.emplace(index, paths.path(index, 0));
    return map;
}

std::optional<std::string_view> script_object_name(const ScriptObjectMap& map,
                                                   std::uint64_t index) {
    auto it = map.find(index);
    if (it == map.end()) return std::nullopt;
    // The result is a view into the map's own string, so it is valid only while that entry lives.
    const std::string_view path = it->second;
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace ue_asset
