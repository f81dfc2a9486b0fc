/*
 * Builds ScriptObjects chunks byte by byte and checks what `parse_script_objects` makes of them: a
 * map from each entry's index to its full path, or an error text. `chunk` lays out well-formed
 * input from names and entries, while cases it can't express, such as wide names or cut data, are
 * written directly with `ByteBuilder`. Paths are then looked up in the map, and
 * `script_object_name` is checked for the last part alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "byte_builder.hpp"
#include "ue_asset/zen.hpp"

namespace ue_asset {
namespace {

using testing::ByteBuilder;
using testing::Bytes;

// As an `outer`, this value marks a root: the path starts at that entry.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

struct Entry {
    std::uint32_t name;
    std::uint32_t number;
    std::uint64_t index;
    std::uint64_t outer;
};

// A ScriptObjects chunk: name batch (8-bit names), entry count, 32-byte entries.
Bytes chunk(const std::vector<std::string>& names, const std::vector<Entry>& entries) {
    ByteBuilder b;
    b.put_u32(static_cast<std::uint32_t>(names.size()));
    // With no names the batch is its zero count alone, and the entry count follows at offset 4.
    if (!names.empty()) {
        b.put_u32(0).put_u64(0);
        for (std::size_t i = 0; i < names.size(); ++i)
            b.put_u64(0x5000 + i);
        // All lengths precede all text. Bit 0x8000 marks a wide name, so names passed here must be
        // shorter than that.
        for (const std::string& n : names)
            b.put_be16(static_cast<std::uint16_t>(n.size()));
        for (const std::string& n : names)
            b.put_text(n);
    }
    b.put_u32(static_cast<std::uint32_t>(entries.size()));
    // The four fields take 24 bytes; a trailing 8-byte filler completes the 32.
    for (const Entry& e : entries)
        b.put_u32(e.name).put_u32(e.number).put_u64(e.index).put_u64(e.outer).put_u64(0xDEAD);
    return b.take();
}

std::string error_of(const Bytes& bytes) {
    auto map = parse_script_objects(bytes);
    return map ? std::string("parsed") : to_string(map.error());
}

TEST(ScriptObjects, PathsFollowTheOuters) {
    const Bytes bytes = chunk({"/Script/Engine", "DataTable", "Foo"}, {{0, 0, 10, kNone},
                                                                       {1, 0, 11, 10},
                                                                       {2 | 0xC0000000u, 3, 12, 10},
                                                                       {7, 0, 13, 10},
                                                                       {2, 0, 14, 99}});
    auto map = parse_script_objects(bytes);
    ASSERT_TRUE(map) << to_string(map.error());
    EXPECT_EQ(map->size(), 5u);
    EXPECT_EQ(map->at(10), "/Script/Engine");
    EXPECT_EQ(map->at(11), "/Script/Engine/DataTable");
    EXPECT_EQ(script_object_name(*map, 11), "DataTable");
    EXPECT_EQ(script_object_name(*map, 10), "Engine");  // the last part of the path
    // The stored number is the suffix plus one: 3 gives "_2", and 0 gives no suffix.
    EXPECT_EQ(map->at(12), "/Script/Engine/Foo_2");     // bits 30-31 of the name index ignored
    EXPECT_EQ(map->at(13), "/Script/Engine/");          // name index past the batch: empty name
    EXPECT_EQ(map->at(14), "Foo");                      // outer not in the table
    EXPECT_EQ(script_object_name(*map, 15), std::nullopt);
}

TEST(ScriptObjects, LaterEntriesReplaceAndWideNamesDecode) {
    ByteBuilder b;
    b.put_u32(2).put_u32(0).put_u64(0).put_u64(0).put_u64(0);
    // The wide name's length counts 16-bit units, so 2 means four bytes. They start at odd offset
    // 37, with no padding after "A".
    b.put_be16(1).put_be16(0x8000 | 2).put_text("A").put_u16(0xE9).put_u16('x');
    b.put_u32(2);
    b.put_u32(0).put_u32(0).put_u64(5).put_u64(kNone).put_u64(0);
    b.put_u32(1).put_u32(1).put_u64(5).put_u64(kNone).put_u64(0);
    auto map = parse_script_objects(b.data());
    ASSERT_TRUE(map) << to_string(map.error());
    // The second entry for index 5 wins. Its 0xE9 becomes two UTF-8 bytes, and number 1 gives
    // "_0".
    EXPECT_EQ(map->at(5), "\xC3\xA9x_0");
}

TEST(ScriptObjects, ChainsOfSeventeenAreCompleteAndLoopsEnd) {
    std::vector<std::string> names;
    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < 17; ++i) {
        names.push_back("N" + std::to_string(i));
        entries.push_back({i, 0, 100 + i, i == 0 ? kNone : 99 + i});
    }
    entries.push_back({0, 0, 200, 201});  // a loop of two
    entries.push_back({1, 0, 201, 200});
    // Puts children ahead of their outers, so paths can't depend on outers being read first.
    std::reverse(entries.begin(), entries.end());
    auto map = parse_script_objects(chunk(names, entries));
    ASSERT_TRUE(map) << to_string(map.error());
    std::string expected;
    for (int i = 0; i < 17; ++i)
        expected += (i ? "/N" : "N") + std::to_string(i);
    EXPECT_EQ(map->at(116), expected);
    EXPECT_EQ(script_object_name(*map, 116), "N16");
    // Seventeen two-character names with 16 slashes make 50 characters, so the bound of 51 shows
    // that the walk round the loop stops.
    EXPECT_LE(map->at(200).size(), 17u * 3);
    EXPECT_EQ(script_object_name(*map, 200), "N0");
}

TEST(ScriptObjects, Errors) {
    ByteBuilder huge;
    huge.put_u32(1000001);
    ByteBuilder short_headers;
    // Two names need four bytes of lengths, but only one is present.
    short_headers.put_u32(2).put_u32(0).put_u64(0).put_u64(0).put_u64(0).put_u8(0);
    ByteBuilder short_string;
    short_string.put_u32(1).put_u32(0).put_u64(0).put_u64(0).put_be16(5).put_text("abc");
    Bytes cut_entry = chunk({"A"}, {{0, 0, 1, kNone}, {0, 0, 2, kNone}});
    cut_entry.resize(cut_entry.size() - 1);
    // The error reports where the unreadable entry starts, 63 or 0x3f, not where the data stops.
    const std::size_t second_entry = 4 + 4 + 8 + 8 + 2 + 1 + 4 + 32;

    struct Case {
        const char* what;
        Bytes bytes;
        std::string text;
    };
    const Case cases[] = {
        {"empty table", chunk({}, {}), "parsed"},
        {"two bytes", {0, 0}, "package name batch is malformed"},
        {"count only", {0, 0, 0, 0}, "package data ends early at 0x4"},
        {"too many names", huge, "package name batch is malformed"},
        {"headers cut", short_headers, "package name batch is malformed"},
        {"string cut", short_string, "package name batch is malformed"},
        {"entry cut", cut_entry,
         "package data ends early at 0x" + fmt::format("{:x}", second_entry)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.bytes), c.text) << c.what;
    EXPECT_TRUE(parse_script_objects(chunk({}, {}))->empty());
}

}  // namespace
}  // namespace ue_asset
