/*
 * Tests decoding and encoding of unversioned property blocks against a schema that the tests build
 * themselves. A block is a run of 16-bit fragment headers, an optional zero mask and then the
 * values in slot order. In a header the low 7 bits count skipped slots, 0x80 says that the
 * fragment has mask bits, 0x100 marks the last header and the top 7 bits count values. Round trips
 * compare both directions: bytes to slot and value pairs, and the pairs back to the same bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "byte_builder.hpp"
#include "ue_asset/props.hpp"
#include "usmap_writer.hpp"

namespace ue_asset {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using tools::UsmapWriter;
using K = PropertyKind;
using Pairs = std::vector<std::pair<std::uint16_t, PropertyValue>>;

PropertyType T(PropertyKind k) {
    return PropertyType::of(k);
}

// Gives every property one slot, numbered from 0 without gaps, so a test can use the slot number
// as the value too.
std::vector<UsmapWriter::Property> ints(int n) {
    std::vector<UsmapWriter::Property> out;
    for (int i = 0; i < n; ++i)
        out.push_back({static_cast<std::uint16_t>(i), 1, "I" + std::to_string(i), T(K::Int)});
    return out;
}

// The structs of these tests. S is the three-slot struct of the worked examples.
const Usmap& test_usmap() {
    // The writer and the loader run once, on the first call; later calls return the same constant
    // schema.
    static const Usmap usmap = [] {
        UsmapWriter w(4);
        w.add_struct("S", std::nullopt,
                     {{0, 1, "A", T(K::Int)}, {1, 1, "B", T(K::Bool)}, {2, 1, "C", T(K::Float)}});
        w.add_struct("Empty", std::nullopt, {});
        // The last argument sets the slot count where the records alone would not show it. The
        // only record here sits at slot 199, which is further than one 7-bit skip can reach.
        w.add_struct("Wide", std::nullopt, {{199, 1, "Last", T(K::Int)}}, 200);
        w.add_struct("Many", std::nullopt, ints(130));
        w.add_struct("Seventeen", std::nullopt, ints(17));
        w.add_struct("Sparse", std::nullopt, ints(700));
        w.add_struct("Big", std::nullopt, {{0, 1, "First", T(K::Int)}}, 65535);
        // Slots 1 and 2 exist but have no record, so a value there passes the slot count check and
        // fails on the missing property instead.
        w.add_struct("Gappy", std::nullopt, {{0, 1, "Only", T(K::Int)}}, 3);
        // Both fields are of kinds that the decoder and encoder refuse; the tests for error texts
        // use them.
        w.add_struct("Holder", std::nullopt,
                     {{0, 1, "P", T(K::Delegate)}, {1, 1, "Q", PropertyType::from_code(40)}});
        w.add_struct("Node", std::nullopt,
                     {{0, 1, "Child", PropertyType::array_of(PropertyType::struct_of("Node"))}});
        w.add_struct("Inner", std::nullopt, {{0, 1, "X", T(K::Int)}, {1, 1, "Y", T(K::Str)}});
        // This schema is needed although Everything keeps the struct as native bytes: the block
        // behind its first 8 bytes is measured with it.
        w.add_struct("MaterialOverrideNanite", std::nullopt, {{0, 1, "Enabled", T(K::Bool)}});
        // Overlapping records: the first in file order covers a slot; one lies past the slots.
        w.add_struct("Overlap", std::nullopt,
                     {{0, 2, "Wide", T(K::Int)},
                      {1, 1, "Narrow", T(K::Bool)},
                      {2, 1, "Tail", T(K::Str)},
                      {5, 1, "Beyond", T(K::Int)}},
                     3);
        // Twenty structs, each holding the next: more distinct structs than one block run
        // keeps at hand.
        for (int i = 0; i < 20; ++i) {
            std::vector<UsmapWriter::Property> fields = {{0, 1, "V", T(K::Int)}};
            if (i < 19)
                fields.push_back(
                    {1, 1, "Next", PropertyType::struct_of("Chain" + std::to_string(i + 1))});
            w.add_struct("Chain" + std::to_string(i), std::nullopt, fields);
        }
        // Slot 33 has no record, so a block that fills all the others needs a second fragment to
        // reach slot 34. Vector, SoftObjectPath and GameplayTagContainer are named here without a
        // schema, since their layouts are fixed in the library.
        w.add_struct("Everything", std::nullopt,
                     {{0, 1, "Byte", T(K::Byte)},
                      {1, 1, "Bool", T(K::Bool)},
                      {2, 1, "Int", T(K::Int)},
                      {3, 1, "Float", T(K::Float)},
                      {4, 1, "Object", T(K::Object)},
                      {5, 1, "Name", T(K::Name)},
                      {6, 1, "Double", T(K::Double)},
                      {7, 1, "Ints", PropertyType::array_of(T(K::Int))},
                      {8, 1, "Position", PropertyType::struct_of("Vector")},
                      {9, 1, "Label", T(K::Str)},
                      {10, 1, "Title", T(K::Text)},
                      {11, 1, "Tabled", T(K::Text)},
                      {12, 1, "Invariant", T(K::Text)},
                      {13, 1, "Iface", T(K::Interface)},
                      {14, 1, "Weak", T(K::WeakObject)},
                      {15, 1, "Lazy", T(K::LazyObject)},
                      {16, 1, "Asset", T(K::AssetObject)},
                      {17, 1, "Soft", T(K::SoftObject)},
                      {18, 1, "U64", T(K::UInt64)},
                      {19, 1, "U32", T(K::UInt32)},
                      {20, 1, "U16", T(K::UInt16)},
                      {21, 1, "I64", T(K::Int64)},
                      {22, 1, "I16", T(K::Int16)},
                      {23, 1, "I8", T(K::Int8)},
                      {24, 1, "Lookup", PropertyType::map_of(T(K::Name), T(K::Str))},
                      {25, 1, "Bag", PropertyType::set_of(T(K::Int))},
                      {26, 1, "Color", PropertyType::enum_of(T(K::Byte), "EColor")},
                      {27, 1, "Path", PropertyType::struct_of("SoftObjectPath")},
                      {28, 1, "Tags", PropertyType::struct_of("GameplayTagContainer")},
                      {29, 1, "Nanite", PropertyType::struct_of("MaterialOverrideNanite")},
                      {30, 1, "Inner", PropertyType::struct_of("Inner")},
                      {31, 1, "Inners", PropertyType::array_of(PropertyType::struct_of("Inner"))},
                      {32, 1, "Zero", T(K::Int)},
                      {34, 1, "Last", T(K::Bool)}},
                     35);
        return *load_usmap(w.bytes());
    }();
    return usmap;
}

// Decodes from position 0 and, if asked, hands out the position afterwards, which shows how many
// bytes the block took.
tl::expected<Block, PropsError> decode(std::string_view s, const Bytes& bytes,
                                       std::size_t* end = nullptr) {
    std::size_t pos = 0;
    auto block = decode_properties(test_usmap(), s, bytes, pos);
    if (end) *end = pos;
    return block;
}

// A failure is recorded here and an empty result returned, so the test goes on and its comparison
// with the expected bytes fails as well.
Bytes encode(std::string_view s, const Pairs& pairs) {
    auto bytes = encode_properties(pairs, test_usmap(), s);
    EXPECT_TRUE(bytes) << to_string(bytes.error());
    return bytes ? *bytes : Bytes{};
}

std::string decode_error(std::string_view s, const Bytes& bytes) {
    auto block = decode(s, bytes);
    return block ? std::string("decoded") : to_string(block.error());
}

std::string encode_error(std::string_view s, const Pairs& pairs) {
    auto bytes = encode_properties(pairs, test_usmap(), s);
    return bytes ? std::string("encoded") : to_string(bytes.error());
}

Bytes iota_bytes(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

TEST(Props, WorkedExamples) {
    // The headers are 0x0200, one value without a skip, and 0x0301, one skipped slot, one value
    // and the last flag. That places the Int 5 at slot 0 and the Float 1.0 at slot 2.
    const Bytes two = {0x00, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
    const Pairs pairs = {{0, std::int32_t{5}}, {2, 1.0f}};
    EXPECT_EQ(encode("S", pairs), two);
    std::size_t end = 0;
    auto block = decode("S", two, &end);
    ASSERT_TRUE(block) << to_string(block.error());
    EXPECT_EQ(block->values, pairs);
    EXPECT_EQ(end, 12u);

    // Header 0x0580 means two values, mask bits and the last flag. Mask 0x01 marks the first value
    // as zero, so only the Bool takes up a byte after it.
    const Bytes zeroed = {0x80, 0x05, 0x01, 0x01};
    const Pairs zeroed_pairs = {{0, Zeroed{}}, {1, true}};
    EXPECT_EQ(encode("S", zeroed_pairs), zeroed);
    EXPECT_EQ(decode("S", zeroed)->values, zeroed_pairs);

    // A block without values still needs one header. For S it skips all three slots, 0x0103; for
    // Empty there is nothing to skip, 0x0100.
    EXPECT_EQ(encode("S", {}), (Bytes{0x03, 0x01}));
    EXPECT_EQ(encode("Empty", {}), (Bytes{0x00, 0x01}));
    EXPECT_TRUE(decode("S", {0x03, 0x01})->values.empty());
    EXPECT_TRUE(decode("Empty", {0x00, 0x01})->values.empty());

    // One header can skip at most 127 slots, so 0x007F skips those with no values and 0x0348 skips
    // 72 more: 127 + 72 = 199.
    const Bytes wide = {0x7F, 0x00, 0x48, 0x03, 0x09, 0x00, 0x00, 0x00};
    EXPECT_EQ(encode("Wide", {{199, std::int32_t{9}}}), wide);
    EXPECT_EQ(decode("Wide", wide)->values, (Pairs{{199, std::int32_t{9}}}));

    // A Bool stored as 2 reads as true and is written back as 1.
    auto odd_bool = decode("S", {0x01, 0x03, 0x02});
    ASSERT_TRUE(odd_bool);
    EXPECT_EQ(odd_bool->values, (Pairs{{1, true}}));
    // Slot 1 alone: one skipped slot, then one value.
    EXPECT_EQ(encode("S", odd_bool->values), (Bytes{0x01, 0x03, 0x01}));
}

TEST(Props, FragmentsSplitAtA127ValueRun) {
    Pairs all;
    for (std::uint16_t i = 0; i < 130; ++i)
        all.emplace_back(i, std::int32_t{i});
    const Bytes bytes = encode("Many", all);
    ASSERT_GE(bytes.size(), 4u);
    // The count field holds at most 127, so 130 values take a second header for the last 3. It has
    // no skip because the run of slots is unbroken.
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 127 << 9);
    EXPECT_EQ(bytes[2] | bytes[3] << 8, 3 << 9 | 0x100);
    EXPECT_EQ(bytes.size(), 4 + 130 * 4u);
    EXPECT_EQ(decode("Many", bytes)->values, all);
}

TEST(Props, OverlappingRecordsAndManyNestedStructs) {
    // Slot 1 belongs to "Wide" (first in file order), so its value is a 4-byte Int.
    const Bytes overlap = {0x01, 0x03, 0x07, 0x00, 0x00, 0x00};
    auto block = decode("Overlap", overlap);
    ASSERT_TRUE(block) << to_string(block.error());
    EXPECT_EQ(block->values, (Pairs{{1, std::int32_t{7}}}));
    EXPECT_EQ(schema_property_at_slot(test_usmap(), "Overlap", 1)->name, "Wide");
    EXPECT_EQ(encode("Overlap", block->values), overlap);

    // The chain is built from the inside out: the innermost block holds 19 and each pass wraps it
    // in the next outer struct, down to Chain0.
    PropertyValue chain = Block{{{0, std::int32_t{19}}}};
    for (int i = 18; i >= 0; --i)
        chain = Block{{{0, std::int32_t{i}}, {1, chain}}};
    const Bytes bytes = encode("Chain0", std::get<Block>(chain).values);
    // Each of the 20 levels adds a 2-byte header and a 4-byte Int. A nested block follows
    // directly, without a length in front of it.
    ASSERT_EQ(bytes.size(), 19 * 6u + 6);
    auto decoded = decode("Chain0", bytes);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(PropertyValue(*decoded), chain);
}

// The block layout written by walking every slot of the schema, one at a time, for a struct of
// Int slots.
Bytes walked_block(const Pairs& pairs, std::uint32_t slot_count) {
    // One flag per value, true if it is zeroed, so the size of the vector is also the value count
    // of the fragment.
    struct Fragment {
        std::uint32_t skip = 0;
        std::vector<bool> zeros;
    };
    // Starting with one fragment ensures that a block without values still gets a header.
    std::vector<Fragment> fragments(1);
    std::size_t next = 0;
    for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
        Fragment* f = &fragments.back();
        if (next < pairs.size() && pairs[next].first == slot) {
            // Value 128 of an unbroken run opens a new fragment that skips nothing.
            if (f->zeros.size() == 127) f = &fragments.emplace_back();
            f->zeros.push_back(pairs[next].second.kind() == ValueKind::Zeroed);
            ++next;
        } else if (!f->zeros.empty()) {
            fragments.push_back({1, {}});
        } else if (f->skip == 127) {
            fragments.push_back({1, {}});
        } else {
            ++f->skip;
        }
    }
    // Skips after the last value are not written. The first fragment stays even if it is empty, so
    // 700 slots without a value become one header that skips 127.
    while (fragments.size() >= 2 && fragments.back().zeros.empty())
        fragments.pop_back();
    ByteBuilder b;
    std::vector<bool> mask;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        const Fragment& f = fragments[i];
        const bool any = std::find(f.zeros.begin(), f.zeros.end(), true) != f.zeros.end();
        b.put_u16(static_cast<std::uint16_t>(f.zeros.size() << 9 | f.skip | (any ? 0x80 : 0) |
                                             (i + 1 == fragments.size() ? 0x100 : 0)));
        // Fragments without a zeroed value add no bits, so the position of a value in the mask can
        // be lower than its position in the block.
        if (any) mask.insert(mask.end(), f.zeros.begin(), f.zeros.end());
    }
    if (!mask.empty()) {
        // Up to 8 bits take 1 byte and up to 16 take 2; beyond that the mask grows in whole 4-byte
        // words, so 17 bits take 4 bytes and 33 take 8.
        const std::size_t size = mask.size() < 9    ? 1
                                 : mask.size() < 17 ? 2
                                                    : 4 * ((mask.size() + 31) / 32);
        Bytes m(size, 0);
        for (std::size_t k = 0; k < mask.size(); ++k)
            if (mask[k]) m[k / 8] |= static_cast<std::uint8_t>(1 << (k % 8));
        b.put_bytes(m);
    }
    // A zeroed value is not an Int and is passed over here: its mask bit is all that is stored of
    // it.
    for (const auto& [slot, v] : pairs)
        if (auto i = std::get_if<std::int32_t>(&v)) b.put_i32(*i);
    return b.take();
}

TEST(Props, FragmentsMatchASlotBySlotWalk) {
    // Gaps around whole multiples of 127 slots, at the start, between values and at the end.
    for (const std::uint16_t gap : {126, 127, 128, 253, 254, 255, 381, 508, 635}) {
        for (const Pairs& pairs :
             {Pairs{{gap, std::int32_t{1}}},
              Pairs{{0, std::int32_t{1}}, {static_cast<std::uint16_t>(gap + 1), Zeroed{}}},
              Pairs{{static_cast<std::uint16_t>(699 - gap), std::int32_t{2}}}}) {
            ASSERT_EQ(encode("Sparse", pairs), walked_block(pairs, 700)) << "gap " << gap;
        }
    }
    // The seed is fixed, so every run produces the same blocks and the round number in a failure
    // message is enough to repeat it.
    std::uint64_t x = 0x9E3779B97F4A7C15;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int round = 0; round < 300; ++round) {
        // Densities from nearly full to nearly empty, with runs of gaps well past 127 slots.
        const std::uint64_t keep = 1 + next() % 64, zero = next() % 4;
        Pairs pairs;
        for (std::uint16_t slot = 0; slot < 700; ++slot) {
            if (next() % 64 >= keep) continue;
            if (next() % 4 < zero) {
                pairs.emplace_back(slot, Zeroed{});
            } else {
                pairs.emplace_back(slot, static_cast<std::int32_t>(slot));
            }
        }
        const Bytes bytes = encode("Sparse", pairs);
        ASSERT_EQ(bytes, walked_block(pairs, 700)) << "round " << round;
        ASSERT_EQ(decode("Sparse", bytes)->values, pairs) << "round " << round;
    }
}

TEST(Props, ZeroMaskSizes) {
    struct Case {
        std::uint16_t zeros;
        std::size_t mask_bytes;
    };
    // The counts lie on both sides of each change in mask size. As all the values are zeroed, no
    // value bytes follow the mask.
    for (const Case c : {Case{8, 1}, Case{9, 2}, Case{16, 2}, Case{17, 4}}) {
        Pairs pairs;
        for (std::uint16_t i = 0; i < c.zeros; ++i)
            pairs.emplace_back(i, Zeroed{});
        const Bytes bytes = encode("Seventeen", pairs);
        EXPECT_EQ(bytes.size(), 2 + c.mask_bytes) << c.zeros;  // one header, then the mask
        std::size_t end = 0;
        auto block = decode("Seventeen", bytes, &end);
        ASSERT_TRUE(block) << c.zeros;
        EXPECT_EQ(block->values, pairs);
        EXPECT_EQ(end, bytes.size());
    }
}

// The block of "Everything": one value of every kind, assembled from the layouts.
struct Everything {
    Bytes bytes;
    Pairs pairs;
};

// Returns the same block twice, as bytes and as decoded pairs. Both have to follow the slot order
// of Everything in test_usmap(), so a new field there means a change in both.
Everything everything() {
    // String lengths include the terminating zero, so "Hello" counts 6. The empty namespace is a
    // zero count with neither characters nor terminator.
    ByteBuilder title;  // history 0: namespace, key, source
    title.put_u32(0).put_u8(0).put_i32(0).put_i32(2).put_text("k").put_u8(0);
    title.put_i32(6).put_text("Hello").put_u8(0);
    ByteBuilder tabled;  // history 11: table name, key
    tabled.put_u32(1).put_u8(11).put_u32(4).put_u32(0).put_i32(4).put_text("key").put_u8(0);
    ByteBuilder invariant;  // history 255 with a UTF-16 string
    // A negative count means UTF-16: -3 stands for three units, two letters and the terminator.
    invariant.put_u32(2).put_u8(0xFF).put_u32(1).put_i32(-3).put_u16('Z').put_u16(0xE9).put_u16(0);
    ByteBuilder tags;
    tags.put_u32(2).put_u64(0x11).put_u64(0x22);
    ByteBuilder nanite;
    // After the 8 leading bytes comes an ordinary block, with header 0x0300 for one value and the
    // last flag. The whole sequence is kept as raw bytes, so the decoder only has to find where it
    // ends.
    nanite.put_u64(0x0102030405060708).put(/* Enabled = true */ {0x00, 0x03, 0x01});

    Everything e;
    ByteBuilder b;
    b.put_u16(33 << 9 | 0x80).put_u16(1 << 9 | 1 | 0x100);  // 33 values with a zero; skip, 1
    // The 33 values of the first fragment need two mask words, and slot 32 is the lowest bit of
    // the second. The other fragment lacks the 0x80 flag, so slot 34 has no bit at all.
    b.put_u32(0).put_u32(1);                                // mask: bit 32 (slot 32) set
    b.put_u8(0xAB).put_u8(1).put_i32(-2).put_u32(0x3FC00000).put_i32(-3);
    b.put_u32(3).put_u32(1).put_u64(0x3FD0000000000000);
    b.put_u32(2).put_i32(1).put_i32(2);
    b.put_bytes(iota_bytes(24, 0));
    b.put_i32(3).put_text("hi").put_u8(0);
    b.put_bytes(title.data()).put_bytes(tabled.data()).put_bytes(invariant.data());
    // Interface and weak references are 4-byte indices like Object, while the lazy reference is 16
    // raw bytes.
    b.put_i32(7).put_i32(8).put_bytes(iota_bytes(16, 0xA0));
    // A soft reference is two names of 8 bytes each, index then number, followed by a counted
    // string. The zero count at the end is an empty sub-path.
    b.put_u32(1).put_u32(0).put_u32(2).put_u32(0).put_i32(0);
    b.put_u32(5).put_u32(0).put_u32(6).put_u32(0).put_i32(2).put_text("x").put_u8(0);
    b.put_u64(0x1122334455667788).put_u32(0xDEADBEEF).put_u16(0xBEEF);
    b.put_u64(static_cast<std::uint64_t>(-5)).put_u16(static_cast<std::uint16_t>(-6)).put_u8(0xF9);
    // Maps and sets begin with a count of removed elements, zero here, before the count of
    // entries. ElementCounts checks that any other number, such as 1, is refused.
    b.put_u32(0).put_u32(1).put_u32(9).put_u32(0).put_i32(2).put_text("v").put_u8(0);
    b.put_u32(0).put_u32(2).put_i32(10).put_i32(11);
    b.put_u8(2);
    b.put_u32(7).put_u32(0).put_u32(8).put_u32(0).put_i32(0);
    b.put_bytes(tags.data()).put_bytes(nanite.data());
    // A nested block has headers and a mask of its own: 0x02 marks its second value, Y, and says
    // nothing about the outer block.
    b.put_u16(2 << 9 | 0x80 | 0x100).put_u8(0x02).put_i32(4);  // Inner {X 4, Y zero}
    b.put_u32(1).put_u16(1 << 9 | 1 | 0x100).put_i32(2).put_text("z").put_u8(0);  // [{Y "z"}]
    b.put_u8(0);                                                                  // Last = false
    e.bytes = b.take();

    MapValue lookup;
    lookup.entries.emplace_back(Name{9, 0}, std::string("v"));
    Block inner{{{0, std::int32_t{4}}, {1, Zeroed{}}}};
    Block inner2{{{1, std::string("z")}}};
    // Zeroed and a stored zero are different values. Slot 32 exists only as a mask bit, while the
    // false at slot 34 has a byte of its own; mixing them up would change the encoded bytes.
    e.pairs = {
        {0, std::uint8_t{0xAB}},
        {1, true},
        {2, std::int32_t{-2}},
        {3, 1.5f},
        {4, ObjectRef{-3}},
        {5, Name{3, 1}},
        {6, 0.25},
        {7, ArrayValue{{std::int32_t{1}, std::int32_t{2}}}},
        {8, NativeBytes{iota_bytes(24, 0)}},
        {9, std::string("hi")},
        {10, TextBytes{title.data()}},
        {11, TextBytes{tabled.data()}},
        {12, TextBytes{invariant.data()}},
        {13, ObjectRef{7}},
        {14, ObjectRef{8}},
        {15, NativeBytes{iota_bytes(16, 0xA0)}},
        {16, SoftObjectPath{{1, 0}, {2, 0}, ""}},
        {17, SoftObjectPath{{5, 0}, {6, 0}, "x"}},
        {18, std::uint64_t{0x1122334455667788}},
        {19, std::uint32_t{0xDEADBEEF}},
        {20, std::uint16_t{0xBEEF}},
        {21, std::int64_t{-5}},
        {22, std::int16_t{-6}},
        {23, std::int8_t{-7}},
        {24, lookup},
        {25, SetValue{{std::int32_t{10}, std::int32_t{11}}}},
        {26, std::uint8_t{2}},
        {27, SoftObjectPath{{7, 0}, {8, 0}, ""}},
        {28, NativeBytes{tags.data()}},
        {29, NativeBytes{nanite.data()}},
        {30, inner},
        {31, ArrayValue{{inner2}}},
        {32, Zeroed{}},
        {34, false},
    };
    return e;
}

TEST(Props, EveryKindDecodesAndEncodesByteForByte) {
    const Everything e = everything();
    std::size_t end = 0;
    auto block = decode("Everything", e.bytes, &end);
    ASSERT_TRUE(block) << to_string(block.error());
    EXPECT_EQ(end, e.bytes.size());
    ASSERT_EQ(block->values.size(), e.pairs.size());
    // Comparing pair by pair lets a failure name the slot and print the decoded value.
    for (std::size_t i = 0; i < e.pairs.size(); ++i)
        EXPECT_EQ(block->values[i], e.pairs[i])
            << "slot " << e.pairs[i].first << ": " << to_string(block->values[i].second);
    EXPECT_EQ(encode("Everything", block->values), e.bytes);
}

TEST(Props, DecodingStartsAtThePositionAndIgnoresWhatFollows) {
    const Everything e = everything();
    Bytes framed = {0xEE, 0xEE, 0xEE};
    framed.insert(framed.end(), e.bytes.begin(), e.bytes.end());
    framed.insert(framed.end(), {0x55, 0x66});
    std::size_t pos = 3;
    auto block = decode_properties(test_usmap(), "Everything", framed, pos);
    ASSERT_TRUE(block) << to_string(block.error());
    EXPECT_EQ(pos, 3 + e.bytes.size());
    // Offsets in errors count from the start of the range, and a failure leaves pos alone.
    const Bytes cut(framed.begin(), framed.begin() + 3 + 40);
    pos = 3;
    auto failed = decode_properties(test_usmap(), "Everything", cut, pos);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, PropsErrorKind::EndsEarly);
    EXPECT_GE(failed.error().offset, 3u);
    EXPECT_EQ(pos, 3u);
}

TEST(Props, EveryTruncationFailsCleanly) {
    const Bytes bytes = everything().bytes;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // The headers fix how many values must follow, so no shorter prefix may pass for a
        // complete block, and the reported offset must not lie beyond the data.
        auto block = decode("Everything", Bytes(bytes.begin(), bytes.begin() + n));
        ASSERT_FALSE(block) << n;
        EXPECT_EQ(block.error().kind, PropsErrorKind::EndsEarly) << n;
        EXPECT_LE(block.error().offset, n) << n;
    }
}

TEST(Props, DecodeErrors) {
    // No value bytes follow the header, so the expected error shows that the kind is refused
    // before anything of the value is read.
    ByteBuilder delegate;
    delegate.put_u16(1 << 9 | 0x100);
    ByteBuilder unknown;
    unknown.put_u16(1 << 9 | 1 | 0x100);
    ByteBuilder gap;
    gap.put_u16(1 << 9 | 1 | 0x100).put_i32(1);
    ByteBuilder history;
    // Skipping 10 slots leads to Title. The history byte comes after the first 4 bytes of the
    // text, and 3 is a history whose length the decoder cannot tell.
    history.put_u16(1 << 9 | 10 | 0x100).put_u32(0).put_u8(3);
    struct Case {
        const char* what;
        const char* schema;
        Bytes bytes;
        const char* text;
    };
    // Header 0x0303 skips three slots and puts a value at slot 3, one past the last slot of S.
    // Header 0x0380 announces a mask, so the missing mask byte is reported at 0x2, the same place
    // as a missing value.
    const Case cases[] = {
        {"single byte", "S", {0x00}, "property data ends early at 0x0"},
        {"value past the slots",
         "S",
         {0x03, 0x03},
         "S: a fragment runs past the 3 slots of the schema"},
        {"no struct", "Nope", {0x00, 0x01}, "no usmap schema for \"Nope\""},
        {"mask missing", "S", {0x80, 0x03}, "property data ends early at 0x2"},
        {"value missing", "S", {0x00, 0x03}, "property data ends early at 0x2"},
        {"delegate", "Holder", delegate, "Holder.P: Delegate is not a kind this encoder models"},
        {"unknown code", "Holder", unknown,
         "Holder.Q: Unknown(40) is not a kind this encoder models"},
        {"slot without record", "Gappy", gap, "Gappy: no property at unversioned slot 1"},
        {"text history", "Everything", history,
         "Everything.Title: Text is not a kind this encoder models"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_error(c.schema, c.bytes), c.text) << c.what;
}

// A 16-bit slot counter wraps after 65,536 skipped slots and would take the next value for slot
// 0 again; the 32-bit counter fails as soon as the slots pass the schema's.
TEST(Props, SkipsPastTheSlotCountFailInsteadOfWrapping) {
    ByteBuilder b;
    for (int i = 0; i < 516; ++i)
        b.put_u16(127);                        // 65,532 skipped slots
    b.put_u16(1 << 9 | 4 | 0x100).put_i32(1);  // 4 more: slot 65,536
    EXPECT_EQ(decode_error("Big", b), "Big: a fragment runs past the 65535 slots of the schema");
    // Skips that only run past the slot count, with no value after them, fail as well.
    EXPECT_EQ(decode_error("S", {0x04, 0x01}), "S: a fragment runs past the 3 slots of the schema");
    // Up to the slot count is fine.
    EXPECT_EQ(decode_error("S", {0x03, 0x01}), "decoded");
}

TEST(Props, ElementCounts) {
    const PropertyType array = PropertyType::array_of(T(K::Bool));
    auto value = [&](const Bytes& bytes) {
        std::size_t pos = 0;
        auto v = decode_property(test_usmap(), array, "S", "P", bytes, pos);
        return v ? std::string("decoded") : to_string(v.error());
    };
    // The count reads as 16,777,217, one above the largest accepted. It is refused before any
    // element is read, so the error lies at 4, just behind the count.
    EXPECT_EQ(value({0x01, 0x00, 0x00, 0x01}), "property data ends early at 0x4");
    // The largest count is accepted and read as far as the data lasts.
    EXPECT_EQ(value({0x00, 0x00, 0x00, 0x01, 1, 1, 1}), "property data ends early at 0x7");

    std::size_t pos = 0;
    // The first word is the number of removed elements. As it is 1 and not 0, both the set and the
    // map are refused as a whole.
    const Bytes removed = {0x01, 0, 0, 0, 0, 0, 0, 0};
    auto set =
        decode_property(test_usmap(), PropertyType::set_of(T(K::Int)), "S", "P", removed, pos);
    ASSERT_FALSE(set);
    EXPECT_EQ(to_string(set.error()), "S.P: Set(Int) is not a kind this encoder models");
    auto map = decode_property(test_usmap(), PropertyType::map_of(T(K::Int), T(K::Int)), "S", "P",
                               removed, pos);
    ASSERT_FALSE(map);
    EXPECT_EQ(to_string(map.error()), "S.P: Map(Int, Int) is not a kind this encoder models");

    // One more than 2^20 tags. The error at 0x4 also shows that the two failed calls before left
    // pos at 0.
    const Bytes too_many_tags = ByteBuilder().put_u32(1048577).take();
    auto tags = decode_property(test_usmap(), PropertyType::struct_of("GameplayTagContainer"), "S",
                                "T", too_many_tags, pos);
    ASSERT_FALSE(tags);
    EXPECT_EQ(to_string(tags.error()), "property data ends early at 0x4");
}

// Node holds an array of Node: every level nests a struct in an array element, two depths.
Bytes nested_nodes(int levels) {
    ByteBuilder b;
    for (int i = 0; i < levels; ++i)
        b.put_u16(1 << 9 | 0x100).put_u32(1);
    b.put_u16(0x101);  // the innermost Node: no values
    return b.take();
}

TEST(Props, NestingIsBounded) {
    auto shallow = decode("Node", nested_nodes(30));
    ASSERT_TRUE(shallow) << to_string(shallow.error());
    EXPECT_EQ(encode("Node", shallow->values), nested_nodes(30));
    EXPECT_EQ(decode_error("Node", nested_nodes(40)),
              "Node.Child: values nest more than 64 levels deep");

    // A block built by hand that nests as deep is refused by the encoder too.
    PropertyValue node = Block{};
    for (int i = 0; i < 40; ++i)
        node = Block{{{0, ArrayValue{{node}}}}};
    EXPECT_EQ(encode_error("Node", std::get<Block>(node).values),
              "Node.Child: values nest more than 64 levels deep");
}

TEST(Props, EncodeErrors) {
    struct Case {
        const char* what;
        const char* schema;
        Pairs pairs;
        const char* text;
    };
    // Values are checked against the type in the schema. For an array the error names the property
    // but the kind of the element, so Ints reports Int; a struct such as Inner has to be given as
    // a Block, not as raw bytes.
    const Case cases[] = {
        {"no struct", "Nope", {}, "no usmap schema for \"Nope\""},
        {"slot past the schema",
         "S",
         {{3, std::int32_t{1}}},
         "S: a fragment runs past the 3 slots of the schema"},
        {"slot without record",
         "Gappy",
         {{2, std::int32_t{1}}},
         "Gappy: no property at unversioned slot 2"},
        {"wrong variant", "S", {{0, true}}, "S.A: Int is not a kind this encoder models"},
        {"element of the wrong variant",
         "Everything",
         {{7, ArrayValue{{true}}}},
         "Everything.Ints: Int is not a kind this encoder models"},
        {"delegate",
         "Holder",
         {{0, std::int32_t{1}}},
         "Holder.P: Delegate is not a kind this encoder models"},
        {"native of a struct with a schema",
         "Everything",
         {{30, NativeBytes{{1, 2}}}},
         "Everything.Inner: Struct(\"Inner\") is not a kind this encoder models"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode_error(c.schema, c.pairs), c.text) << c.what;

    // A zeroed value past the slot count is dropped without error.
    EXPECT_EQ(encode("S", {{0, Zeroed{}}, {5, Zeroed{}}}), (Bytes{0x80, 0x03, 0x01}));

    // The byte already in out shows that a failed call neither clears the buffer nor leaves part
    // of a value behind.
    Bytes out = {0x77};
    auto guid = encode_property(test_usmap(), PropertyType::struct_of("Guid"), "S", "G",
                                NativeBytes{Bytes(15, 0)}, out);
    ASSERT_FALSE(guid);
    EXPECT_EQ(to_string(guid.error()), "S.G: a native Guid value must be 16 bytes, not 15");
    EXPECT_EQ(out, Bytes{0x77});
}

TEST(Props, CountedStrings) {
    struct Case {
        const char* text;
        Bytes bytes;
    };
    // A positive count is in bytes and a negative one in UTF-16 units, both with the terminator:
    // "abc" is 4 and the accented letter -2. The last character is a surrogate pair, so its count
    // is -3. An empty string is the zero count alone.
    const Case cases[] = {
        {"abc", {0x04, 0, 0, 0, 'a', 'b', 'c', 0}},
        {"", {0, 0, 0, 0}},
        {"\xC3\xA9", {0xFE, 0xFF, 0xFF, 0xFF, 0xE9, 0x00, 0x00, 0x00}},
        {"\xF0\x9F\x98\x80", {0xFD, 0xFF, 0xFF, 0xFF, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes out;
        write_counted_string(out, c.text);
        EXPECT_EQ(out, c.bytes) << c.text;
        std::size_t pos = 0;
        EXPECT_EQ(read_counted_string(c.bytes, pos), c.text);
        EXPECT_EQ(pos, c.bytes.size());
    }
    struct Read {
        Bytes bytes;
        std::string text;
    };
    // Forms that the reader accepts but the writer does not produce. Trailing zeros are all
    // dropped, so three bytes holding "a" and two zeros read as "a", and text that cannot be
    // decoded becomes U+FFFD.
    const Read reads[] = {
        {{0x01, 0, 0, 0, 0}, ""},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, ""},
        {{0x03, 0, 0, 0, 'a', 0, 0}, "a"},
        {{0x02, 0, 0, 0, 0xFF, 0}, "\xEF\xBF\xBD"},                    // invalid UTF-8
        {{0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0xD8, 0, 0}, "\xEF\xBF\xBD"},  // lone surrogate
    };
    for (const Read& r : reads) {
        std::size_t pos = 0;
        EXPECT_EQ(read_counted_string(r.bytes, pos), r.text);
    }
    // The last count is the lowest 32-bit integer, which has no positive counterpart in 32 bits,
    // so turning it into a length must not overflow.
    for (const Bytes& cut :
         {Bytes{0x04, 0, 0}, Bytes{0x04, 0, 0, 0, 'a'}, Bytes{0x00, 0x00, 0x00, 0x80, 0, 0}}) {
        std::size_t pos = 0;
        auto r = read_counted_string(cut, pos);
        ASSERT_FALSE(r);
        // If the count itself is cut the error lies at 0; if the characters are missing it lies at
        // 4, where they should begin.
        EXPECT_EQ(r.error().offset, cut.size() < 4 ? 0u : 4u);
    }
}

TEST(Props, TextWithoutStringIsNineBytes) {
    // Four bytes, the history byte and a 4-byte zero saying that no string follows make nine. The
    // 0x99 behind them belongs to whatever comes next and must stay unread.
    const Bytes text = ByteBuilder().put_u32(0).put_u8(0xFF).put_u32(0).put_u8(0x99).take();
    std::size_t pos = 0;
    auto v = decode_property(test_usmap(), T(K::Text), "S", "T", text, pos);
    ASSERT_TRUE(v) << to_string(v.error());
    EXPECT_EQ(pos, 9u);
    EXPECT_EQ(std::get<TextBytes>(*v).bytes, Bytes(text.begin(), text.begin() + 9));
}

TEST(Props, NativeStructSizes) {
    EXPECT_EQ(native_struct_size("Guid"), 16u);
    EXPECT_EQ(native_struct_size("Box"), 49u);
    EXPECT_EQ(native_struct_size("RichCurveKey"), 27u);
    // The lookup is exact about case. The tag container has no fixed size either, because its
    // length depends on the count it starts with.
    EXPECT_EQ(native_struct_size("guid"), std::nullopt);
    EXPECT_EQ(native_struct_size("GameplayTagContainer"), std::nullopt);
}

TEST(Props, SetAndFindProperty) {
    Block block{{{0, std::int32_t{1}}, {2, std::int32_t{3}}}};
    // A new slot is inserted where it belongs, so the values stay sorted by slot.
    set_property(block, 1, std::int32_t{2});
    EXPECT_EQ(block.values,
              (Pairs{{0, std::int32_t{1}}, {1, std::int32_t{2}}, {2, std::int32_t{3}}}));
    // An existing slot is overwritten in place. The new value may be of another kind, since no
    // schema is passed in to check it against; a mismatch shows up only on encoding.
    set_property(block, 2, std::string("x"));
    EXPECT_EQ(block.values.size(), 3u);
    EXPECT_EQ(*find_property(block, 2), PropertyValue(std::string("x")));
    set_property(block, 9, true);
    EXPECT_EQ(block.values.back().first, 9);
    // A slot without a value gives a null pointer, so callers have to test the result before using
    // it.
    EXPECT_EQ(find_property(block, 5), nullptr);
}

TEST(Props, ValueTextForms) {
    MapValue map;
    map.entries.emplace_back(std::int32_t{1}, std::int32_t{2});
    struct Case {
        PropertyValue value;
        const char* text;
    };
    // Whole floating-point numbers keep a ".0" so that they differ from integers, an Int8 or Byte
    // prints as a number rather than a character, and quotes and backslashes inside strings are
    // escaped. The largest UInt64 would print as -1 if it passed through a signed type.
    const Case cases[] = {
        {true, "Bool(true)"},
        {std::uint8_t{7}, "Byte(7)"},
        {std::int8_t{-1}, "Int8(-1)"},
        {std::int32_t{-5}, "Int(-5)"},
        {std::uint64_t{18446744073709551615u}, "UInt64(18446744073709551615)"},
        {1.0f, "Float(1.0)"},
        {0.1, "Double(0.1)"},
        {1e20, "Double(1e+20)"},
        {Name{3, 0}, "Name(Name { index: 3, number: 0 })"},
        {ObjectRef{-2}, "Object(-2)"},
        {SoftObjectPath{{1, 0}, {2, 3}, "a\"b"},
         "SoftObject { package: Name { index: 1, number: 0 }, asset: Name { index: 2, number: 3 }, "
         "sub: \"a\\\"b\" }"},
        {std::string("x\\y"), "Str(\"x\\\\y\")"},
        {TextBytes{{1, 2}}, "Text([1, 2])"},
        {NativeBytes{{255}}, "Native([255])"},
        {ArrayValue{{std::int32_t{1}, std::int32_t{2}}}, "Array([Int(1), Int(2)])"},
        {SetValue{}, "Set([])"},
        {map, "Map([(Int(1), Int(2))])"},
        {Block{{{0, std::int32_t{1}}}}, "Struct(Block { values: [(0, Int(1))] })"},
        {Zeroed{}, "Zeroed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_string(c.value), c.text);
}

}  // namespace
}  // namespace ue_asset
