/*
 * Parses a usmap byte range into enum and struct schemas, and answers slot queries along a
 * struct's chain of supers. load_usmap checks the header and hands the offset after it to Loader,
 * which reads names, enums and structs in one forward pass. Names must come first, because the
 * later sections refer to them by index. The first failure ends the load and returns a kind with
 * one number, which to_string turns into a message. The query functions return pointers into the
 * Usmap, so it must outlive them.
 */
#include "ue_asset/usmap.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace ue_asset {
namespace {

constexpr std::uint16_t kMagic = 0x30C4;
constexpr std::uint8_t kLatestVersion = 4;
// Stands for "no name"; name() tests for it before the range check, which would otherwise reject
// it.
constexpr std::uint32_t kEmptyName = 0xFFFFFFFF;

// What value means depends on the kind: an offset for EndsEarly and TypeTooDeep, otherwise the
// number that was rejected.
UsmapError error(UsmapErrorKind kind, std::uint64_t value) {
    return {kind, value};
}
UsmapError ends_early(std::size_t offset) {
    return {UsmapErrorKind::EndsEarly, offset};
}

// Reads the body (names, enums, structs) after the header.
class Loader {
  public:
    // Takes the whole input and a start offset rather than a subspan, so offsets in errors count
    // from the start of the file.
    Loader(std::span<const std::uint8_t> bytes, std::size_t pos, std::uint8_t version)
        : r_(bytes, pos), version_(version) {}

    // A Usmap is returned only when all three sections parse. Bytes left after the last struct are
    // not looked at.
    tl::expected<Usmap, UsmapError> run(std::uint32_t name_count) {
        if (auto ok = read_names(name_count); !ok) return tl::unexpected(ok.error());
        Usmap usmap;
        if (auto ok = read_enums(usmap); !ok) return tl::unexpected(ok.error());
        if (auto ok = read_structs(usmap); !ok) return tl::unexpected(ok.error());
        return usmap;
    }

  private:
    tl::expected<void, UsmapError> read_names(std::uint32_t count) {
        // Name lengths take one byte before version 2 and two bytes from then on.
        const std::size_t length_size = version_ >= 2 ? 2 : 1;
        // Every name takes at least its length field, which bounds the reservation.
        names_.reserve(std::min<std::size_t>(count, r_.remaining() / length_size));
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = r_.pos();
            std::optional<std::uint16_t> length;
            if (length_size == 2) {
                if (auto w = r_.u16()) length = *w;
            } else if (auto b = r_.u8()) {
                length = *b;
            }
            if (!length) return tl::unexpected(ends_early(at));
            // A cut inside the length reports where the length starts; a cut inside the text
            // reports where the text starts.
            const std::size_t text_at = r_.pos();
            auto text = r_.take(*length);
            if (!text) return tl::unexpected(ends_early(text_at));
            // Empty and repeated names are appended too, since later sections address a name by
            // its position.
            names_.push_back(talvorn::text::lossy_utf8(*text));
        }
        return {};
    }

    // Reads a four-byte index and returns a copy of that name, so a caller may move from the
    // result while the table stays intact for later uses. With 3 names loaded, index 2 is the last
    // one accepted and index 3 fails.
    tl::expected<std::string, UsmapError> name() {
        const std::size_t at = r_.pos();
        auto index = r_.u32();
        if (!index) return tl::unexpected(ends_early(at));
        if (*index == kEmptyName) return std::string();
        if (*index >= names_.size())
            return tl::unexpected(error(UsmapErrorKind::NameIndexOutOfRange, *index));
        return names_[*index];
    }

    // The count is not checked for plausibility. Callers cap their reservation by the bytes left,
    // and a count that is too large makes their loop fail once the data runs out.
    tl::expected<std::uint32_t, UsmapError> count() {
        const std::size_t at = r_.pos();
        auto n = r_.u32();
        if (!n) return tl::unexpected(ends_early(at));
        return *n;
    }

    tl::expected<void, UsmapError> read_enums(Usmap& usmap) {
        auto n = count();
        if (!n) return tl::unexpected(n.error());
        // An enum takes at least its name index and a one-byte entry count.
        usmap.enums.reserve(std::min<std::size_t>(*n, r_.remaining() / 5));
        for (std::uint32_t i = 0; i < *n; ++i) {
            EnumSchema e;
            auto enum_name = name();
            if (!enum_name) return tl::unexpected(enum_name.error());
            e.name = std::move(*enum_name);
            const std::size_t at = r_.pos();
            // The entry count is one byte before version 3 and two bytes from then on.
            std::optional<std::uint16_t> entries;
            if (version_ >= 3) {
                if (auto w = r_.u16()) entries = *w;
            } else if (auto b = r_.u8()) {
                entries = *b;
            }
            if (!entries) return tl::unexpected(ends_early(at));
            e.entries.reserve(std::min<std::size_t>(*entries, r_.remaining() / 4));
            for (std::uint16_t k = 0; k < *entries; ++k) {
                // Before version 4 no values are stored, so an entry's position serves as its
                // value: the third entry gets 2.
                std::uint64_t value = k;
                if (version_ >= 4) {
                    const std::size_t value_at = r_.pos();
                    auto v = r_.u64();
                    if (!v) return tl::unexpected(ends_early(value_at));
                    value = *v;
                }
                auto entry_name = name();
                if (!entry_name) return tl::unexpected(entry_name.error());
                e.entries.emplace_back(value, std::move(*entry_name));
            }
            // The key is a separate copy because e, with its name, is moved in the same call. A
            // repeated name replaces the earlier enum, so the last one in the file wins.
            std::string key = e.name;
            usmap.enums.insert_or_assign(std::move(key), std::move(e));
        }
        return {};
    }

    // Reads one type in prefix order: a code byte, then what that kind carries, by recursion. An
    // array of maps with plain keys and values takes four code bytes: array, map, key, value. The
    // depth limit bounds the recursion, and with it the stack used for deeply nested input.
    tl::expected<PropertyType, UsmapError> type_tree(int depth) {
        const std::size_t at = r_.pos();
        if (depth > kMaxTypeDepth) return tl::unexpected(error(UsmapErrorKind::TypeTooDeep, at));
        auto code = r_.u8();
        if (!code) return tl::unexpected(ends_early(at));
        PropertyType type = PropertyType::from_code(*code);
        // Appends in file order, so a Map has the first type read in inner[0] and the second in
        // inner[1].
        auto child = [&]() -> tl::expected<void, UsmapError> {
            auto inner = type_tree(depth + 1);
            if (!inner) return tl::unexpected(inner.error());
            type.inner.push_back(std::move(*inner));
            return {};
        };
        switch (type.kind) {
            case PropertyKind::Array:
            case PropertyKind::Set:
            case PropertyKind::Optional:
                if (auto ok = child(); !ok) return tl::unexpected(ok.error());
                break;
            case PropertyKind::Map:
                if (auto ok = child(); !ok) return tl::unexpected(ok.error());
                if (auto ok = child(); !ok) return tl::unexpected(ok.error());
                break;
            case PropertyKind::Struct: {
                auto n = name();
                if (!n) return tl::unexpected(n.error());
                type.name = std::move(*n);
                break;
            }
            // The inner type comes before the name here. Swapping the two reads would take the
            // inner code byte as part of the name index.
            case PropertyKind::Enum: {
                if (auto ok = child(); !ok) return tl::unexpected(ok.error());
                auto n = name();
                if (!n) return tl::unexpected(n.error());
                type.name = std::move(*n);
                break;
            }
            // Other kinds end with their code byte.
            default:
                break;
        }
        return type;
    }

    tl::expected<void, UsmapError> read_structs(Usmap& usmap) {
        auto n = count();
        if (!n) return tl::unexpected(n.error());
        // A struct takes at least 12 bytes: two name indices and two u16 counts.
        usmap.structs.reserve(std::min<std::size_t>(*n, r_.remaining() / 12));
        for (std::uint32_t i = 0; i < *n; ++i) {
            StructSchema s;
            auto struct_name = name();
            if (!struct_name) return tl::unexpected(struct_name.error());
            s.name = std::move(*struct_name);
            auto super_name = name();
            if (!super_name) return tl::unexpected(super_name.error());
            // Left unset for an empty name, which ends the walks along the supers. The super is
            // kept by name and looked up later, so a struct may come before its super in the file.
            if (!super_name->empty()) s.super_name = std::move(*super_name);
            std::size_t at = r_.pos();
            auto property_count = r_.u16();
            if (!property_count) return tl::unexpected(ends_early(at));
            // Counts the struct's own slots, not its records: one record can cover several slots
            // through array_dim, so the two numbers may differ.
            s.property_count = *property_count;
            at = r_.pos();
            auto records = r_.u16();
            if (!records) return tl::unexpected(ends_early(at));
            // A record takes at least 8 bytes: index, array_dim, name index, code byte.
            s.properties.reserve(std::min<std::size_t>(*records, r_.remaining() / 8));
            for (std::uint16_t k = 0; k < *records; ++k) {
                PropertySchema p;
                at = r_.pos();
                auto index = r_.u16();
                if (!index) return tl::unexpected(ends_early(at));
                p.index = *index;
                at = r_.pos();
                auto dim = r_.u8();
                if (!dim) return tl::unexpected(ends_early(at));
                p.array_dim = *dim;
                auto property_name = name();
                if (!property_name) return tl::unexpected(property_name.error());
                p.name = std::move(*property_name);
                // Depth starts again at 0 for each property.
                auto type = type_tree(0);
                if (!type) return tl::unexpected(type.error());
                p.type = std::move(*type);
                s.properties.push_back(std::move(p));
            }
            std::string key = s.name;
            // As with enums, a later struct of the same name replaces the earlier one.
            usmap.structs.insert_or_assign(std::move(key), std::move(s));
        }
        return {};
    }

    talvorn::bytes::Reader r_;
    std::uint8_t version_;
    std::vector<std::string> names_;
};

}  // namespace

std::string to_string(const UsmapError& e) {
    switch (e.kind) {
        case UsmapErrorKind::BadMagic:
            return fmt::format("not a usmap file (bad magic 0x{:04x})", e.value);
        case UsmapErrorKind::VersionTooNew:
            return fmt::format("usmap version {} is newer than this reader", e.value);
        case UsmapErrorKind::Compressed:
            return fmt::format(
                "usmap uses compression method {}, which this reader does not decode", e.value);
        case UsmapErrorKind::EndsEarly:
            return fmt::format("usmap data ends early at 0x{:x}", e.value);
        case UsmapErrorKind::NameIndexOutOfRange:
            return fmt::format("name index {} out of range", e.value);
        case UsmapErrorKind::TypeTooDeep:
            return fmt::format("usmap type tree nests more than {} levels deep at 0x{:x}",
                               kMaxTypeDepth, e.value);
    }
    // Reached for a kind with no case above.
    return "usmap error";
}

// Up to the custom version count the layout is fixed, so those errors use literal offsets: magic
// at 0, version at 2, the versioning flag at 3 and its block at 7.
tl::expected<Usmap, UsmapError> load_usmap(std::span<const std::uint8_t> bytes) {
    talvorn::bytes::Reader r(bytes);
    auto magic = r.u16();
    if (!magic) return tl::unexpected(ends_early(0));
    if (*magic != kMagic) return tl::unexpected(error(UsmapErrorKind::BadMagic, *magic));
    auto version = r.u8();
    if (!version) return tl::unexpected(ends_early(2));
    if (*version > kLatestVersion)
        return tl::unexpected(error(UsmapErrorKind::VersionTooNew, *version));
    // Version 0 has no flag, so its compression byte follows the version directly.
    if (*version >= 1) {
        auto has_versioning = r.i32();
        if (!has_versioning) return tl::unexpected(ends_early(3));
        if (*has_versioning != 0) {
            // The versioning block is skipped: engine versions, custom versions, changelist.
            if (!r.skip(8)) return tl::unexpected(ends_early(7));
            auto custom = r.i32();
            if (!custom) return tl::unexpected(ends_early(15));
            const std::int64_t n = *custom;
            // Each custom version takes 20 bytes. The negative test must come before the cast, and
            // dividing the bytes left avoids multiplying an unchecked count: with 50 bytes left, 2
            // entries pass and 3 fail.
            if (n < 0 || static_cast<std::uint64_t>(n) > r.remaining() / 20)
                return tl::unexpected(ends_early(19));
            // Cannot fail after the check above, so the result is not tested.
            r.skip(static_cast<std::uint64_t>(n) * 20);
            if (!r.skip(4)) return tl::unexpected(ends_early(r.pos()));
        }
    }
    const std::size_t compression_at = r.pos();
    auto compression = r.u8();
    if (!compression) return tl::unexpected(ends_early(compression_at));
    // Only method 0 goes on, as Loader parses the bytes that follow as they are.
    if (*compression != 0) return tl::unexpected(error(UsmapErrorKind::Compressed, *compression));
    for (int i = 0; i < 2; ++i)  // compressed and decompressed sizes, not used
        if (!r.skip(4)) return tl::unexpected(ends_early(r.pos()));
    const std::size_t names_at = r.pos();
    auto name_count = r.u32();
    if (!name_count) return tl::unexpected(ends_early(names_at));
    return Loader(bytes, r.pos(), *version).run(*name_count);
}

// Null means the name is not in the mappings, which both walks below treat as the end of the
// chain.
const StructSchema* find_struct(const Usmap& usmap, std::string_view name) {
    auto it = usmap.structs.find(name);
    return it == usmap.structs.end() ? nullptr : &it->second;
}

// Adds up the slots of the struct and its supers: 3 of its own and 5 in its super give 8. An
// unknown struct gives 0.
std::uint16_t schema_slot_count(const Usmap& usmap, std::string_view struct_name) {
    std::uint32_t total = 0;
    const StructSchema* s = find_struct(usmap, struct_name);
    // A chain without repeats visits at most structs.size() structs, so the hop limit cuts off
    // only chains that loop back on themselves.
    for (std::size_t hops = 0; s != nullptr && hops < usmap.structs.size(); ++hops) {
        // Clamped at every step so that the result fits 16 bits: 65000 plus 1000 gives 65535.
        total = std::min<std::uint32_t>(total + s->property_count, 0xFFFF);
        if (!s->super_name) break;
        s = find_struct(usmap, *s->super_name);
    }
    return static_cast<std::uint16_t>(total);
}

// Slots count the struct's own properties first, then those of its super: with 3 own slots, slot 4
// is slot 1 of the super.
const PropertySchema* schema_property_at_slot(const Usmap& usmap, std::string_view struct_name,
                                              std::uint16_t slot) {
    const StructSchema* s = find_struct(usmap, struct_name);
    std::uint32_t at = slot;
    for (std::size_t hops = 0; s != nullptr; ++hops) {
        if (at < s->property_count) {
            // The first record in file order that covers the slot wins; index 2 with array_dim 3
            // covers slots 2 to 4. A slot in this struct's range that no record covers gives null
            // without asking the super.
            for (const PropertySchema& p : s->properties)
                if (p.index <= at && std::uint32_t{p.index} + p.array_dim > at) return &p;
            return nullptr;
        }
        if (!s->super_name || hops + 1 >= usmap.structs.size()) return nullptr;
        // Cannot wrap, because at is no less than property_count once the test above has failed.
        at -= s->property_count;
        s = find_struct(usmap, *s->super_name);
    }
    return nullptr;
}

}  // namespace ue_asset
