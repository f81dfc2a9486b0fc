/*
 * Converts blocks of unversioned properties between bytes and value trees, guided by the schemas
 * of a Usmap. A block is a run of 16-bit fragment headers, then a zero mask if any fragment needs
 * one, then the non-zero values in slot order. Decoder and Encoder mirror each other: block()
 * matches slots to schema records, value() picks the layout by kind, and a nested struct leads
 * back to block() one level deeper. The first error is stored and false travels up the recursion
 * to the entry functions. These advance the caller's position, or keep the appended bytes, only on
 * success.
 */
#include "ue_asset/props.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include <fmt/format.h>

#include "props_codec.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace ue_asset {
namespace {

using talvorn::bytes::Reader;

// The unsigned integer as wide as the scalar T: T's bits, stored least significant byte first.
template <class T>
using ScalarBits = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// Limits the count read from a GameplayTagContainer; a larger one is reported as data that ends
// early.
constexpr std::uint32_t kMaxTagCount = 1048576;

struct NativeStruct {
    std::string_view name;
    std::size_t size;
};

// These structs are stored as a fixed number of raw bytes, without fragment headers. Sizes count
// stored bytes with no padding, hence odd ones such as 49 for Box. An entry here takes precedence
// over a usmap schema of the same name, because the decoder looks here first.
constexpr NativeStruct kNativeStructs[] = {
    {"Box", 49},
    {"Box3f", 25},
    {"Quat", 32},
    {"Quat4f", 16},
    {"Plane", 32},
    {"Guid", 16},
    {"Color", 4},
    {"LinearColor", 16},
    {"PerPlatformFloat", 8},
    {"Vector", 24},
    {"Vector2D", 16},
    {"Vector2f", 8},
    {"Vector3f", 12},
    {"Vector4", 32},
    {"Vector4f", 16},
    {"Rotator", 24},
    {"PerPlatformInt", 8},
    {"IntPoint", 8},
    {"DateTime", 8},
    {"Timespan", 8},
    {"IntVector", 12},
    {"IntVector4", 16},
    {"FrameNumber", 4},
    {"RichCurveKey", 27},
    {"PerPlatformBool", 8},
};

// The offset counts from the start of the whole data span, not from the start of the block being
// read.
PropsError ends_early(std::size_t offset) {
    PropsError e;
    e.kind = PropsErrorKind::EndsEarly;
    e.offset = offset;
    return e;
}

PropsError no_schema(std::string_view name) {
    PropsError e;
    e.kind = PropsErrorKind::NoSchema;
    e.struct_name = name;
    return e;
}

// Callers pass only slots that are below the slot count or already 16 bits wide, so the cast loses
// nothing.
PropsError no_property_at_slot(std::string_view name, std::uint32_t slot) {
    PropsError e;
    e.kind = PropsErrorKind::NoPropertyAtSlot;
    e.struct_name = name;
    e.slot = static_cast<std::uint16_t>(slot);
    return e;
}

// Also reports a value whose alternative does not fit the property's type. The message then shows
// the expected type, not the value that was given.
PropsError unsupported(std::string_view owner, std::string_view property,
                       const PropertyType& type) {
    PropsError e;
    e.kind = PropsErrorKind::UnsupportedKind;
    e.struct_name = owner;
    e.property_name = property;
    e.type = type;
    return e;
}

PropsError past_schema(std::string_view name, std::uint16_t slot_count) {
    PropsError e;
    e.kind = PropsErrorKind::FragmentPastSchema;
    e.struct_name = name;
    e.slot_count = slot_count;
    return e;
}

PropsError too_deep(std::string_view owner, std::string_view property) {
    PropsError e;
    e.kind = PropsErrorKind::TooDeep;
    e.struct_name = owner;
    e.property_name = property;
    return e;
}

// A struct's slots, resolved once per block: its own slots are answered from the cache's table
// of its records, the rest through the super chain.
class Slots {
  public:
    // Keeps pointers into the cache entry while nested blocks add further entries. The entry must
    // therefore stay in place, and its own table must not be resized once built.
    Slots(const Usmap& usmap, const detail::StructCache::Entry& e)
        : usmap_(usmap), s_(*e.schema), own_(e.own.data()), count_(e.slot_count) {}

    std::uint16_t count() const { return count_; }

    // The slot must be below count(). With a property_count of 3, slots 0 to 2 come from the table
    // and slot 3 onwards from the super chain. Null means that no record covers the slot.
    const PropertySchema* at(std::uint32_t slot) const {
        if (slot < s_.property_count) return own_[slot];
        return schema_property_at_slot(usmap_, s_.name, static_cast<std::uint16_t>(slot));
    }

  private:
    const Usmap& usmap_;
    const StructSchema& s_;
    const PropertySchema* const* own_;  // property_count entries
    std::uint16_t count_;
};

// Size of the zero mask for `bits` flags: 1 byte up to 8, 2 up to 16, else whole 32-bit words.
std::uint64_t mask_size(std::uint64_t bits) {
    if (bits == 0) return 0;
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    // Rounds up to whole words: 17 flags give 48 / 32 = 1 word or 4 bytes, and 33 flags give 64 /
    // 32 = 2 words or 8 bytes.
    return 4 * ((bits + 31) / 32);
}

// Checked before inner is indexed. A composite type made without children is thereby reported as
// unsupported instead of being read past its end.
bool has_inner(const PropertyType& type, std::size_t n) {
    return type.inner.size() >= n;
}

// Reads values from one position onwards. After a method returns false, error_ is set, the output
// may be partly filled and the reader may stand in the middle of a value.
class Decoder {
  public:
    Decoder(const Usmap& usmap, detail::StructCache& cache, std::span<const std::uint8_t> data,
            std::size_t pos)
        : usmap_(usmap), cache_(cache), r_(data, pos) {}

    std::size_t pos() const { return r_.pos(); }
    // Call only after a method has returned false, since the optional is dereferenced without a
    // check.
    PropsError take_error() { return std::move(*error_); }

    // Goes over the headers twice: once to add up the zero flags, which gives the size of the
    // mask, and once to place the values. In a header the low 7 bits are slots to skip, 0x80 says
    // the fragment has mask flags, 0x100 marks the last header and the top 7 bits count values. So
    // 0x0702 skips 2 slots, holds 3 values and ends the list.
    bool block(std::string_view struct_name, int depth, Block& out) {
        const detail::StructCache::Entry* s = cache_.find(usmap_, struct_name);
        if (s == nullptr) return fail(no_schema(struct_name));
        const Slots slots(usmap_, *s);

        // The headers run up to and including the first with the last-fragment bit.
        const std::size_t headers_at = r_.pos();
        std::uint64_t zero_bits = 0, values = 0;
        for (;;) {
            const std::size_t at = r_.pos();
            auto h = r_.u16();
            if (!h) return fail(ends_early(at));
            // A fragment with this bit has one flag for each of its values, zero or not; other
            // fragments contribute nothing to the mask.
            if (*h & 0x80) zero_bits += *h >> 9;
            values += *h >> 9;
            if (*h & 0x100) break;
        }
        const std::size_t headers_end = r_.pos();
        // The mask lies between the headers and the first value, so it has to be taken before any
        // value is read. With no flags its size is 0 and it is never indexed.
        auto mask = r_.take(mask_size(zero_bits));
        if (!mask) return fail(ends_early(headers_end));

        // Slots are counted in 32 bits and may never pass the slot count, so the counter cannot
        // wrap and the pairs come out strictly ascending.
        out.values.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(values, slots.count())));
        // The second pass loads the headers straight from the bytes, because the reader already
        // stands at the first value and must stay there.
        const std::uint8_t* data = r_.data().data();
        std::uint32_t slot = 0;
        std::uint64_t bit = 0;
        for (std::size_t p = headers_at; p < headers_end; p += 2) {
            const std::uint16_t h = talvorn::bytes::load_u16_le(data + p);
            const bool has_zeros = (h & 0x80) != 0;
            slot += h & 0x7F;
            // A skip may land exactly on the slot count, but a value may not start there. With 5
            // slots, a skip of 5 without values passes, while a skip of 5 followed by a value
            // fails in the loop below.
            if (slot > slots.count()) return fail(past_schema(struct_name, slots.count()));
            for (std::uint32_t k = h >> 9; k > 0; --k, ++slot) {
                if (slot >= slots.count()) return fail(past_schema(struct_name, slots.count()));
                const PropertySchema* rec = slots.at(slot);
                if (rec == nullptr) return fail(no_property_at_slot(struct_name, slot));
                bool zero = false;
                if (has_zeros) {
                    // Flags fill each byte from its lowest bit, so flag 10 is bit 2 of byte 1.
                    zero = ((*mask)[bit >> 3] >> (bit & 7) & 1) != 0;
                    ++bit;
                }
                // The pair starts out as Zeroed. A slot flagged zero keeps that and consumes no
                // bytes; any other slot is decoded in place over it.
                auto& pair = out.values.emplace_back(static_cast<std::uint16_t>(slot), Zeroed{});
                if (!zero && !value(rec->type, struct_name, rec->name, depth, pair.second))
                    return false;
            }
        }
        return true;
    }

    // The type alone decides how many bytes are read. Owner and property serve only to label
    // errors. The depth limit turns deep nesting, as in a struct that contains itself through an
    // array, into an error before the recursion can exhaust the stack.
    bool value(const PropertyType& type, std::string_view owner, std::string_view property,
               int depth, PropertyValue& out) {
        if (depth > kMaxValueDepth) return fail(too_deep(owner, property));
        const std::size_t at = r_.pos();
        switch (type.kind) {
            case PropertyKind::Byte:
                return scalar<std::uint8_t>(at, out);
            case PropertyKind::Int8:
                return scalar<std::int8_t>(at, out);
            case PropertyKind::Bool: {
                auto b = r_.u8();
                if (!b) return fail(ends_early(at));
                // Any non-zero byte reads as true. The encoder writes true as 1, so a stored 2
                // does not come back as 2.
                out = *b != 0;
                return true;
            }
            case PropertyKind::Int16:
                return scalar<std::int16_t>(at, out);
            case PropertyKind::UInt16:
                return scalar<std::uint16_t>(at, out);
            case PropertyKind::Int:
                return scalar<std::int32_t>(at, out);
            case PropertyKind::UInt32:
                return scalar<std::uint32_t>(at, out);
            case PropertyKind::Float:
                return scalar<float>(at, out);
            case PropertyKind::Int64:
                return scalar<std::int64_t>(at, out);
            case PropertyKind::UInt64:
                return scalar<std::uint64_t>(at, out);
            case PropertyKind::Double:
                return scalar<double>(at, out);
            case PropertyKind::Name: {
                Name n;
                if (!name(n)) return false;
                out = n;
                return true;
            }
            // All three kinds are stored as one signed 32-bit index, and the resulting ObjectRef
            // does not record which kind it came from.
            case PropertyKind::Object:
            case PropertyKind::Interface:
            case PropertyKind::WeakObject: {
                auto v = r_.i32();
                if (!v) return fail(ends_early(at));
                out = ObjectRef{*v};
                return true;
            }
            case PropertyKind::LazyObject:
                return native(16, at, out);
            case PropertyKind::AssetObject:
            case PropertyKind::SoftObject: {
                SoftObjectPath path;
                if (!name(path.package) || !name(path.asset) || !string(path.sub)) return false;
                out = std::move(path);
                return true;
            }
            case PropertyKind::Str: {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case PropertyKind::Text:
                return text(type, owner, property, out);
            case PropertyKind::Array: {
                // Leaving the switch leads to the unsupported error at the end.
                if (!has_inner(type, 1)) break;
                std::uint32_t count = 0;
                if (!element_count(count)) return false;
                ArrayValue list;
                // The count comes from the data, so the reservation is capped by the bytes left.
                // Each element takes at least one byte, so the cap never falls below what a
                // successful read needs.
                list.items.reserve(std::min<std::size_t>(count, r_.remaining()));
                for (std::uint32_t i = 0; i < count; ++i)
                    if (!value(type.inner[0], owner, property, depth + 1,
                               list.items.emplace_back()))
                        return false;
                out = std::move(list);
                return true;
            }
            case PropertyKind::Set: {
                if (!has_inner(type, 1)) break;
                std::uint32_t count = 0;
                // The removed count is stored before the element count, so these two calls must
                // keep their order.
                if (!removed_count(type, owner, property) || !element_count(count)) return false;
                SetValue list;
                list.items.reserve(std::min<std::size_t>(count, r_.remaining()));
                for (std::uint32_t i = 0; i < count; ++i)
                    if (!value(type.inner[0], owner, property, depth + 1,
                               list.items.emplace_back()))
                        return false;
                out = std::move(list);
                return true;
            }
            case PropertyKind::Map: {
                if (!has_inner(type, 2)) break;
                std::uint32_t count = 0;
                if (!removed_count(type, owner, property) || !element_count(count)) return false;
                MapValue map;
                // Halved because an entry holds a key and a value of at least one byte each.
                map.entries.reserve(std::min<std::size_t>(count, r_.remaining() / 2));
                for (std::uint32_t i = 0; i < count; ++i) {
                    auto& entry = map.entries.emplace_back();
                    if (!value(type.inner[0], owner, property, depth + 1, entry.first) ||
                        !value(type.inner[1], owner, property, depth + 1, entry.second))
                        return false;
                }
                out = std::move(map);
                return true;
            }
            case PropertyKind::Enum:
                if (!has_inner(type, 1)) break;
                // Yields the plain underlying value, so an enum stored as Byte comes out as a
                // Byte. The depth does not grow, because an enum is a wrapper and not a level of
                // nesting.
                return value(type.inner[0], owner, property, depth, out);
            case PropertyKind::Struct:
                return structure(type, owner, property, depth, out);
            default:
                break;
        }
        // Kinds such as Delegate, FieldPath and Optional end up here. Their length is not known,
        // so the values behind them cannot be reached and the whole read fails.
        return fail(unsupported(owner, property, type));
    }

  private:
    // Always returns false, so that a caller can store the error and leave in one statement.
    bool fail(PropsError e) {
        error_ = std::move(e);
        return false;
    }

    // Loads the bytes as an unsigned integer and then reinterprets the bits: FE FF read as Int16
    // is 0xFFFE, which gives -2. T also selects the variant alternative, so it has to match the
    // kind exactly.
    template <class T>
    bool scalar(std::size_t at, PropertyValue& out) {
        auto bytes = r_.take(sizeof(T));
        if (!bytes) return fail(ends_early(at));
        out = std::bit_cast<T>(
            static_cast<ScalarBits<T>>(talvorn::bytes::load_le(bytes->data(), sizeof(T))));
        return true;
    }

    // Keeps the bytes uninterpreted, so they can be written back unchanged.
    bool native(std::size_t size, std::size_t at, PropertyValue& out) {
        auto bytes = r_.take(size);
        if (!bytes) return fail(ends_early(at));
        out = NativeBytes{{bytes->begin(), bytes->end()}};
        return true;
    }

    bool u32(std::uint32_t& v) {
        const std::size_t at = r_.pos();
        auto x = r_.u32();
        if (!x) return fail(ends_early(at));
        v = *x;
        return true;
    }

    // The index must be read before the number, which the short-circuit also guarantees.
    bool name(Name& n) { return u32(n.index) && u32(n.number); }

    // The string is read by a separate Reader, so the new position has to be carried back into r_.
    // On failure r_ stays where it was.
    bool string(std::string& s) {
        std::size_t p = r_.pos();
        auto v = read_counted_string(r_.data(), p);
        if (!v) return fail(std::move(v.error()));
        r_.set_pos(p);
        s = std::move(*v);
        return true;
    }

    // Moves past a counted string without decoding it.
    bool skip_string() {
        const std::size_t at = r_.pos();
        auto length = r_.i32();
        if (!length) return fail(ends_early(at));
        // Widened before it is negated, because the negative of the lowest 32-bit value does not
        // fit in 32 bits.
        const std::int64_t l = *length;
        // A negative length counts two-byte units: 5 skips 5 bytes, and -5 skips 10.
        const std::uint64_t bytes =
            l >= 0 ? static_cast<std::uint64_t>(l) : 2 * static_cast<std::uint64_t>(-l);
        if (!r_.skip(bytes)) return fail(ends_early(at + 4));
        return true;
    }

    // Bounds the loops that follow. A count above the limit is reported as an early end, at the
    // position just behind the count.
    bool element_count(std::uint32_t& count) {
        if (!u32(count)) return false;
        if (count > kMaxElementCount) return fail(ends_early(r_.pos()));
        return true;
    }

    // Only zero is accepted, because SetValue and MapValue have no place for removed elements and
    // could not write them back.
    bool removed_count(const PropertyType& type, std::string_view owner,
                       std::string_view property) {
        std::uint32_t removed = 0;
        if (!u32(removed)) return false;
        if (removed != 0) return fail(unsupported(owner, property, type));
        return true;
    }

    // Text values are kept as their bytes; the history byte decides how far they reach.
    bool text(const PropertyType& type, std::string_view owner, std::string_view property,
              PropertyValue& out) {
        const std::size_t start = r_.pos();
        std::uint32_t flags = 0;
        if (!u32(flags)) return false;
        const std::size_t history_at = r_.pos();
        auto history = r_.u8();
        if (!history) return fail(ends_early(history_at));
        // History 0 is followed by three strings, 11 by a name and a string, and 255 by a 32-bit
        // flag with one string if the flag is non-zero. With any other history the end of the text
        // cannot be found.
        switch (*history) {
            case 0:
                if (!skip_string() || !skip_string() || !skip_string()) return false;
                break;
            case 11: {
                Name table;
                if (!name(table) || !skip_string()) return false;
                break;
            }
            case 255: {
                std::uint32_t has_string = 0;
                if (!u32(has_string)) return false;
                if (has_string != 0 && !skip_string()) return false;
                break;
            }
            default:
                return fail(unsupported(owner, property, type));
        }
        // The slice begins at the flags and includes the history byte, so the encoder can emit it
        // as it is.
        const auto bytes = r_.data().subspan(start, r_.pos() - start);
        out = TextBytes{{bytes.begin(), bytes.end()}};
        return true;
    }

    // Names with a special layout are tested before the schema lookup. If a usmap also described
    // such a struct, an earlier lookup would read its bytes as an ordinary block.
    bool structure(const PropertyType& type, std::string_view owner, std::string_view property,
                   int depth, PropertyValue& out) {
        const std::string_view s = type.name;
        const std::size_t start = r_.pos();
        if (s == "SoftObjectPath" || s == "SoftClassPath") {
            SoftObjectPath path;
            if (!name(path.package) || !name(path.asset) || !string(path.sub)) return false;
            out = std::move(path);
            return true;
        }
        if (auto size = native_struct_size(s)) return native(*size, start, out);
        // Refused by name even when the usmap has a schema for them, rather than being read as
        // plain blocks.
        if (s == "NiagaraVariable" || s == "NiagaraVariableBase" || s == "InstancedPropertyBag")
            return fail(unsupported(owner, property, type));
        if (s == "GameplayTagContainer") {
            std::uint32_t count = 0;
            if (!u32(count)) return false;
            // Each tag takes 8 bytes. The kept bytes start at the count, so a container of 2 tags
            // is stored as 4 + 16 = 20 bytes.
            if (count > kMaxTagCount || !r_.skip(std::uint64_t{count} * 8))
                return fail(ends_early(r_.pos()));
            return keep_from(start, out);
        }
        // Eight bytes precede an ordinary block. The block is decoded only to find where it ends;
        // its values are dropped and the raw bytes are kept.
        if (s == "MaterialOverrideNanite") {
            if (!r_.skip(8)) return fail(ends_early(start));
            Block ignored;
            if (!block(s, depth + 1, ignored)) return false;
            return keep_from(start, out);
        }
        // Looked up here first, so that a missing schema is reported against the property that
        // uses the struct and not as a bare NoSchema error.
        if (cache_.find(usmap_, s) != nullptr) {
            Block nested;
            if (!block(s, depth + 1, nested)) return false;
            out = std::move(nested);
            return true;
        }
        return fail(unsupported(owner, property, type));
    }

    // Takes everything from start to the reader's position, so the reader must already have passed
    // the whole value.
    bool keep_from(std::size_t start, PropertyValue& out) {
        const auto bytes = r_.data().subspan(start, r_.pos() - start);
        out = NativeBytes{{bytes.begin(), bytes.end()}};
        return true;
    }

    const Usmap& usmap_;
    detail::StructCache& cache_;
    Reader r_;
    std::optional<PropsError> error_;
};

// Appends to the caller's vector. A failure can leave a partly written block behind, which
// encode_block and encode_property cut off again.
class Encoder {
  public:
    Encoder(const Usmap& usmap, detail::StructCache& cache, std::vector<std::uint8_t>& out)
        : usmap_(usmap), cache_(cache), out_(out) {}

    PropsError take_error() { return std::move(*error_); }

    // Expects pairs in strictly ascending slot order, as decoding and set_property produce them.
    // Headers and mask are completed first and the values follow in a second pass, because their
    // bytes come last in the layout.
    bool block(std::span<const std::pair<std::uint16_t, PropertyValue>> values,
               std::string_view struct_name, int depth) {
        const detail::StructCache::Entry* s = cache_.find(usmap_, struct_name);
        if (s == nullptr) return fail(no_schema(struct_name));
        const Slots slots(usmap_, *s);
        const std::uint32_t count = slots.count();

        // Fragments are written as they close; those after the last one with values (but the
        // first) are cut off at the end, then the last kept header gets the last-fragment bit.
        std::size_t keep_end = 0;
        std::uint32_t skip = 0, in_fragment = 0;
        bool any_zero = false;
        // This buffer is shared through the cache, and every nested block() clears it. The mask
        // must therefore be finished before the loop that writes the values, as that loop can
        // recurse.
        std::vector<bool>& flags = cache_.zero_flags;
        flags.clear();
        // Number of flags that belong to closed fragments, and so the index where the current
        // fragment's flags begin.
        std::size_t fragment_flags = 0;
        auto close = [&] {
            // Skip and count each have 7 bits, so both must be at most 127 here. A skip of 2 with
            // 3 values and no zeros gives 0x0602.
            talvorn::bytes::put_u16(
                out_, static_cast<std::uint16_t>(in_fragment << 9 | skip | (any_zero ? 0x80 : 0)));
            // The first header is kept even without values, because a block needs at least one
            // header to carry the last-fragment bit.
            if (in_fragment > 0 || keep_end == 0) keep_end = out_.size();
            // Without the 0x80 bit the decoder reads no mask flags for this fragment, so its flags
            // are dropped.
            if (!any_zero) flags.resize(fragment_flags);
            fragment_flags = flags.size();
            any_zero = false;
        };
        // A run of empty slots, as a slot-by-slot walk would place it: after a fragment with
        // values the first empty slot starts a new fragment with skip 1; skips then grow to 127,
        // where the next empty slot closes a fragment of 127 skips and starts one with skip 1.
        auto empties = [&](std::uint32_t run) {
            // The run must be at least 1, since one empty slot is used up here as the skip of the
            // new fragment.
            if (in_fragment > 0) {
                close();
                skip = 1;
                in_fragment = 0;
                --run;
            }
            const std::uint32_t total = skip + run;
            // A run of 300 from skip 0 gives 299 / 127 = 2 closed headers of 127 and leaves a skip
            // of 46. The subtraction of 1 keeps a total of exactly 254 at one closed header and a
            // skip of 127, not two and a skip of 0.
            const std::uint32_t closes = total > 127 ? (total - 1) / 127 : 0;
            for (std::uint32_t i = 0; i < closes; ++i) {
                skip = 127;
                close();
            }
            skip = total - 127 * closes;
        };
        // Pairs are placed while they ascend below the slot count.
        std::uint32_t next_slot = 0;
        for (const auto& [slot, v] : values) {
            if (slot >= count || slot < next_slot) break;
            if (slot > next_slot) empties(slot - next_slot);
            // The value count is full at 127, so the next adjacent value opens a fragment that
            // skips nothing.
            if (in_fragment == 127) {
                close();
                skip = 0;
                in_fragment = 0;
            }
            const bool zero = v.kind() == ValueKind::Zeroed;
            ++in_fragment;
            // Recorded for non-zero values as well, because a later zero in the same fragment
            // makes flags for all its values necessary.
            flags.push_back(zero);
            any_zero = any_zero || zero;
            next_slot = std::uint32_t{slot} + 1;
        }
        // Headers for trailing empty slots are normally cut off again. They matter when there are
        // no values at all: with 300 slots the skips are 127, 127 and 46, and only the first
        // header is kept.
        if (next_slot < count) empties(count - next_slot);
        close();
        out_.resize(keep_end);
        out_[keep_end - 1] |= 0x01;  // the last-fragment bit 0x100, in the high byte

        const std::size_t bits = flags.size();
        // Only the flags of fragments with a zero are left at this point, which is the same number
        // the decoder adds up from the headers.
        if (bits > 0) {
            const std::size_t mask_at = out_.size();
            out_.resize(mask_at + static_cast<std::size_t>(mask_size(bits)), 0);
            for (std::size_t k = 0; k < bits; ++k)
                if (flags[k]) out_[mask_at + k / 8] |= static_cast<std::uint8_t>(1 << (k % 8));
        }

        for (const auto& [slot, v] : values) {
            // A zeroed slot is fully described by its mask flag and has no bytes among the values.
            if (v.kind() == ValueKind::Zeroed) continue;
            if (slot >= count) return fail(past_schema(struct_name, slots.count()));
            const PropertySchema* rec = slots.at(slot);
            if (rec == nullptr) return fail(no_property_at_slot(struct_name, slot));
            if (!value(rec->type, struct_name, rec->name, v, depth)) return false;
        }
        return true;
    }

    // The value must hold exactly the alternative that the type calls for; nothing is converted.
    // An int32 given for an Int64 property fails as unsupported.
    bool value(const PropertyType& type, std::string_view owner, std::string_view property,
               const PropertyValue& v, int depth) {
        if (depth > kMaxValueDepth) return fail(too_deep(owner, property));
        switch (type.kind) {
            case PropertyKind::Byte:
                return scalar<std::uint8_t>(v, type, owner, property);
            case PropertyKind::Int8:
                return scalar<std::int8_t>(v, type, owner, property);
            case PropertyKind::Bool:
                if (auto b = std::get_if<bool>(&v)) {
                    out_.push_back(*b ? 1 : 0);
                    return true;
                }
                break;
            case PropertyKind::Int16:
                return scalar<std::int16_t>(v, type, owner, property);
            case PropertyKind::UInt16:
                return scalar<std::uint16_t>(v, type, owner, property);
            case PropertyKind::Int:
                return scalar<std::int32_t>(v, type, owner, property);
            case PropertyKind::UInt32:
                return scalar<std::uint32_t>(v, type, owner, property);
            case PropertyKind::Float:
                return scalar<float>(v, type, owner, property);
            case PropertyKind::Int64:
                return scalar<std::int64_t>(v, type, owner, property);
            case PropertyKind::UInt64:
                return scalar<std::uint64_t>(v, type, owner, property);
            case PropertyKind::Double:
                return scalar<double>(v, type, owner, property);
            case PropertyKind::Name:
                if (auto n = std::get_if<Name>(&v)) {
                    put_name(*n);
                    return true;
                }
                break;
            case PropertyKind::Object:
            case PropertyKind::Interface:
            case PropertyKind::WeakObject:
                if (auto o = std::get_if<ObjectRef>(&v)) {
                    talvorn::bytes::put_i32(out_, o->index);
                    return true;
                }
                break;
            case PropertyKind::AssetObject:
            case PropertyKind::SoftObject:
                if (auto p = std::get_if<SoftObjectPath>(&v)) {
                    put_soft_path(*p);
                    return true;
                }
                break;
            case PropertyKind::Str:
                if (auto s = std::get_if<std::string>(&v)) {
                    write_counted_string(out_, *s);
                    return true;
                }
                break;
            case PropertyKind::Text:
                if (auto t = std::get_if<TextBytes>(&v)) {
                    // Written as kept, including flags and history byte, with no length in front.
                    talvorn::bytes::put_bytes(out_, t->bytes);
                    return true;
                }
                break;
            case PropertyKind::LazyObject:
                if (auto n = std::get_if<NativeBytes>(&v)) {
                    talvorn::bytes::put_bytes(out_, n->bytes);
                    return true;
                }
                break;
            case PropertyKind::Array:
                if (auto a = std::get_if<ArrayValue>(&v); a && has_inner(type, 1)) {
                    talvorn::bytes::put_u32(out_, static_cast<std::uint32_t>(a->items.size()));
                    for (const PropertyValue& item : a->items)
                        if (!value(type.inner[0], owner, property, item, depth + 1)) return false;
                    return true;
                }
                break;
            case PropertyKind::Set:
                if (auto s = std::get_if<SetValue>(&v); s && has_inner(type, 1)) {
                    // The removed count, which the decoder requires to be zero.
                    talvorn::bytes::put_u32(out_, 0);
                    talvorn::bytes::put_u32(out_, static_cast<std::uint32_t>(s->items.size()));
                    for (const PropertyValue& item : s->items)
                        if (!value(type.inner[0], owner, property, item, depth + 1)) return false;
                    return true;
                }
                break;
            case PropertyKind::Map:
                if (auto m = std::get_if<MapValue>(&v); m && has_inner(type, 2)) {
                    talvorn::bytes::put_u32(out_, 0);
                    talvorn::bytes::put_u32(out_, static_cast<std::uint32_t>(m->entries.size()));
                    for (const auto& [key, val] : m->entries)
                        if (!value(type.inner[0], owner, property, key, depth + 1) ||
                            !value(type.inner[1], owner, property, val, depth + 1))
                            return false;
                    return true;
                }
                break;
            case PropertyKind::Enum:
                if (!has_inner(type, 1)) break;
                // The value is expected in the underlying alternative: an enum stored as Byte
                // takes a uint8, not a name.
                return value(type.inner[0], owner, property, v, depth);
            case PropertyKind::Struct:
                return structure(type, owner, property, v, depth);
            default:
                break;
        }
        return fail(unsupported(owner, property, type));
    }

  private:
    bool fail(PropsError e) {
        error_ = std::move(e);
        return false;
    }

    // The inverse of the decoder's scalar: the bits go out as an unsigned integer of the same
    // width, lowest byte first.
    template <class T>
    bool scalar(const PropertyValue& v, const PropertyType& type, std::string_view owner,
                std::string_view property) {
        auto x = std::get_if<T>(&v);
        if (x == nullptr) return fail(unsupported(owner, property, type));
        talvorn::bytes::put_le(out_, std::bit_cast<ScalarBits<T>>(*x), sizeof(T));
        return true;
    }

    void put_name(const Name& n) {
        talvorn::bytes::put_u32(out_, n.index);
        talvorn::bytes::put_u32(out_, n.number);
    }

    void put_soft_path(const SoftObjectPath& p) {
        put_name(p.package);
        put_name(p.asset);
        write_counted_string(out_, p.sub);
    }

    // The value's alternative picks the layout, whereas the decoder goes by the struct's name.
    // Blocks still need the name to find their schema, and native bytes need it for the size
    // check.
    bool structure(const PropertyType& type, std::string_view owner, std::string_view property,
                   const PropertyValue& v, int depth) {
        if (auto p = std::get_if<SoftObjectPath>(&v)) {
            put_soft_path(*p);
            return true;
        }
        if (auto b = std::get_if<Block>(&v)) return block(b->values, type.name, depth + 1);
        if (auto n = std::get_if<NativeBytes>(&v)) {
            // These two have no fixed size, so their bytes go out without a length check.
            if (type.name == "GameplayTagContainer" || type.name == "MaterialOverrideNanite") {
                talvorn::bytes::put_bytes(out_, n->bytes);
                return true;
            }
            if (auto size = native_struct_size(type.name)) {
                // Readers step over a native struct by its table size, so a wrong length would
                // shift every value after it. A Vector given 12 bytes fails with 24 expected.
                if (n->bytes.size() != *size) {
                    PropsError e;
                    e.kind = PropsErrorKind::NativeSize;
                    e.struct_name = owner;
                    e.property_name = property;
                    e.native_struct = type.name;
                    e.expected_size = *size;
                    e.actual_size = n->bytes.size();
                    return fail(std::move(e));
                }
                talvorn::bytes::put_bytes(out_, n->bytes);
                return true;
            }
        }
        return fail(unsupported(owner, property, type));
    }

    const Usmap& usmap_;
    detail::StructCache& cache_;
    std::vector<std::uint8_t>& out_;
    std::optional<PropsError> error_;
};

}  // namespace

std::string to_string(const PropsError& e) {
    // Each kind reads only the fields set where that error is built; the rest keep their defaults.
    switch (e.kind) {
        case PropsErrorKind::EndsEarly:
            return fmt::format("property data ends early at 0x{:x}", e.offset);
        case PropsErrorKind::NoSchema:
            return fmt::format("no usmap schema for {}",
                               talvorn::text::debug_quoted(e.struct_name));
        case PropsErrorKind::NoPropertyAtSlot:
            return fmt::format("{}: no property at unversioned slot {}", e.struct_name, e.slot);
        case PropsErrorKind::UnsupportedKind:
            return fmt::format("{}.{}: {} is not a kind this encoder models", e.struct_name,
                               e.property_name, to_string(e.type));
        case PropsErrorKind::NativeSize:
            return fmt::format("{}.{}: a native {} value must be {} bytes, not {}", e.struct_name,
                               e.property_name, e.native_struct, e.expected_size, e.actual_size);
        case PropsErrorKind::FragmentPastSchema:
            return fmt::format("{}: a fragment runs past the {} slots of the schema", e.struct_name,
                               e.slot_count);
        case PropsErrorKind::TooDeep:
            return fmt::format("{}.{}: values nest more than {} levels deep", e.struct_name,
                               e.property_name, kMaxValueDepth);
    }
    return "property error";
}

// Names must match exactly, including case. An empty result means only that the size is not fixed:
// GameplayTagContainer is not in the table, yet the codec handles it.
std::optional<std::size_t> native_struct_size(std::string_view struct_name) {
    for (const NativeStruct& n : kNativeStructs)
        if (n.name == struct_name) return n.size;
    return std::nullopt;
}

namespace detail {

// Tries the cheapest test first: the address and length of the name among the first entries, with
// no characters compared. A match does not consult the usmap, so a cache must serve one Usmap
// only, and the characters behind a name must stay in place as long as the cache is used. Null
// means the usmap has no such struct.
const StructCache::Entry* StructCache::find(const Usmap& usmap, std::string_view name) {
    const std::size_t n = std::min(entries_.size(), kByAddress);
    for (std::size_t i = 0; i < n; ++i)
        if (entries_[i].key.data() == name.data() && entries_[i].key.size() == name.size())
            return &entries_[i];
    const StructSchema* s = find_struct(usmap, name);
    if (s == nullptr) return nullptr;
    // The same struct can be named by a string at another address; this finds its entry instead of
    // building a second one.
    if (auto it = by_schema_.find(s); it != by_schema_.end()) return it->second;
    // by_schema_ and active Slots hold pointers to entries, so adding one must not move the
    // others.
    Entry& e = entries_.emplace_back();
    e.key = name;
    e.schema = s;
    e.slot_count = schema_slot_count(usmap, name);
    // Slots that no record covers stay null, which the codecs report as having no property.
    e.own.assign(s->property_count, nullptr);
    // Walked backwards so that the earliest record wins where several cover the same slot.
    for (auto p = s->properties.rbegin(); p != s->properties.rend(); ++p) {
        const std::size_t end =
            std::min<std::size_t>(std::size_t{p->index} + p->array_dim, s->property_count);
        // A record with index 4 and array_dim 3 fills slots 4, 5 and 6, cut off at property_count.
        // The table points into the schema's own records, so the usmap must not change while the
        // cache is in use.
        for (std::size_t slot = p->index; slot < end; ++slot)
            e.own[slot] = &*p;
    }
    by_schema_.emplace(s, &e);
    return &e;
}

// Takes the cache from the caller, so several blocks can share the resolved schemas. pos is left
// unchanged on failure.
tl::expected<Block, PropsError> decode_block(const Usmap& usmap, StructCache& cache,
                                             std::string_view struct_name,
                                             std::span<const std::uint8_t> data, std::size_t& pos) {
    Decoder d(usmap, cache, data, pos);
    Block block;
    if (!d.block(struct_name, 0, block)) return tl::unexpected(d.take_error());
    pos = d.pos();
    return block;
}

tl::expected<void, PropsError> encode_block(
    const Usmap& usmap, StructCache& cache,
    std::span<const std::pair<std::uint16_t, PropertyValue>> values, std::string_view struct_name,
    std::vector<std::uint8_t>& out) {
    // Remembered so that a failure removes only what this call appended; bytes already in the
    // vector remain.
    const std::size_t size = out.size();
    Encoder e(usmap, cache, out);
    if (!e.block(values, struct_name, 0)) {
        out.resize(size);
        return tl::unexpected(e.take_error());
    }
    return {};
}

}  // namespace detail

// Starts with an empty cache, so each call resolves its schemas anew; within the call, nested
// structs share them.
tl::expected<Block, PropsError> decode_properties(const Usmap& usmap, std::string_view struct_name,
                                                  std::span<const std::uint8_t> data,
                                                  std::size_t& pos) {
    detail::StructCache cache;
    return detail::decode_block(usmap, cache, struct_name, data, pos);
}

tl::expected<std::vector<std::uint8_t>, PropsError> encode_properties(
    std::span<const std::pair<std::uint16_t, PropertyValue>> values, const Usmap& usmap,
    std::string_view struct_name) {
    std::vector<std::uint8_t> out;
    detail::StructCache cache;
    if (auto ok = detail::encode_block(usmap, cache, values, struct_name, out); !ok)
        return tl::unexpected(std::move(ok.error()));
    return out;
}

// Reads a bare value with no headers or mask around it. A usmap is still needed, because the type
// may contain structs.
tl::expected<PropertyValue, PropsError> decode_property(
    const Usmap& usmap, const PropertyType& type, std::string_view owner, std::string_view property,
    std::span<const std::uint8_t> data, std::size_t& pos) {
    detail::StructCache cache;
    Decoder d(usmap, cache, data, pos);
    PropertyValue v;
    if (!d.value(type, owner, property, 0, v)) return tl::unexpected(d.take_error());
    pos = d.pos();
    return v;
}

// A Zeroed value is refused here, because only a block has a mask that can express it.
tl::expected<void, PropsError> encode_property(const Usmap& usmap, const PropertyType& type,
                                               std::string_view owner, std::string_view property,
                                               const PropertyValue& value,
                                               std::vector<std::uint8_t>& out) {
    const std::size_t size = out.size();
    detail::StructCache cache;
    Encoder e(usmap, cache, out);
    if (!e.value(type, owner, property, value, 0)) {
        out.resize(size);
        return tl::unexpected(e.take_error());
    }
    return {};
}

// pos moves only on success. Every failure of the reader is reported as an early end, at the
// offset the reader gives.
tl::expected<std::string, PropsError> read_counted_string(std::span<const std::uint8_t> data,
                                                          std::size_t& pos) {
    Reader r(data, pos);
    auto text = r.counted_string();
    if (!text) return tl::unexpected(ends_early(text.error().offset));
    pos = r.pos();
    // The explicit move is needed: the result is a different expected type, so returning *text
    // would copy the string.
    return std::move(*text);
}

void write_counted_string(std::vector<std::uint8_t>& out, std::string_view text) {
    talvorn::bytes::put_counted_string(out, text);
}

}  // namespace ue_asset
