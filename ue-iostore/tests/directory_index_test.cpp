/*
 * Tests the directory index in both directions: read_directory_index turns linked directory and
 * file records into a map from path to number, and build_directory_index writes such records from
 * a list of paths. Valid input comes from DirIndexSpec, while malformed or unusual input is put
 * together field by field with ByteBuilder. The layout is a mount point, then counted directories,
 * files and strings, with records referring to one another by index. The builder's output is
 * compared with exact bytes and also read back.
 */
#include <gtest/gtest.h>

#include "container_fixture.hpp"
#include "ue_iostore/directory_index.hpp"

namespace ue_iostore {
namespace {

using testing::ByteBuilder;
using testing::DirIndexSpec;
constexpr std::uint32_t none = DirIndexSpec::none;

TEST(ReadDirectoryIndex, WalksDirectoriesIntoPaths) {
    DirIndexSpec spec;
    spec.strings = {"Content", "A.uasset"};
    spec.dirs = {{none, 1, none, none}, {0, none, none, 0}};
    spec.files = {{1, none, 3}};
    auto index = read_directory_index(spec.bytes());
    ASSERT_TRUE(index) << to_string(index.error());
    EXPECT_EQ(index->mount_point, "../../../");
    EXPECT_EQ(index->files,
              (std::unordered_map<std::string, std::uint32_t>{{"Content/A.uasset", 3}}));
}

TEST(ReadDirectoryIndex, FollowsSiblingsChildrenAndFileChains) {
    // root: file "top"; children "A" (files x, y; child "B" with file z) and sibling "C"
    // (file x, and a nameless file that is skipped); "dup" in A is written twice, the later wins.
    DirIndexSpec spec;
    // Records refer to names by index, so one string can serve several of them: "x" is used in
    // both A and C.
    spec.strings = {"A", "B", "C", "x", "y", "z", "top", "dup"};
    spec.dirs = {
        {none, 1, none, 0},  // root
        {0, 2, 3, 1},        // A
        {1, none, none, 4},  // B
        {2, none, none, 5},  // C
    };
    // The fields are name, next file and number. A's chain runs 1, 2, 3 and then jumps to 7, since
    // records 4 to 6 belong to B and C. Record 7 repeats "dup" later in the chain, so its 16
    // replaces 13.
    spec.files = {
        {6, none, 10},                    // top
        {3, 2, 11},                       // A/x
        {4, 3, 12},                       // A/y
        {7, 7, 13},                       // A/dup
        {5, none, 14},                    // B/z
        {3, 6, 15},                       // C/x
        {none, none, 99}, {7, none, 16},  // A/dup again
    };
    auto index = read_directory_index(spec.bytes());
    ASSERT_TRUE(index) << to_string(index.error());
    const std::unordered_map<std::string, std::uint32_t> expected = {
        {"top", 10}, {"A/x", 11}, {"A/y", 12}, {"A/dup", 16}, {"A/B/z", 14}, {"C/x", 15}};
    EXPECT_EQ(index->files, expected);
}

TEST(ReadDirectoryIndex, DecodesBothStringForms) {
    ByteBuilder b;
    // A positive length counts bytes, including the closing zero: three letters and the zero make
    // 4.
    b.put_i32(4).put_text("abc").put_bytes(std::vector<std::uint8_t>{0});  // mount point
    b.put_i32(1).put_u32(none).put_u32(none).put_u32(none).put_u32(0);
    b.put_i32(1).put_u32(0).put_u32(none).put_u32(7);
    // A negative length counts UTF-16 units: -3 means three units, or 6 bytes, the last unit being
    // the closing zero.
    b.put_i32(1).put_i32(-3).put_bytes(std::vector<std::uint8_t>{'h', 0, 'i', 0, 0, 0});
    b.put_text("ignored trailing bytes");
    auto index = read_directory_index(b.data());
    ASSERT_TRUE(index) << to_string(index.error());
    EXPECT_EQ(index->mount_point, "abc");
    EXPECT_EQ(index->files.at("hi"), 7u);
}

TEST(ReadDirectoryIndex, InvalidTextBecomesReplacementCharacters) {
    struct Case {
        std::vector<std::uint8_t> utf8;
        std::string text;
    };
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    // The number of replacements matters. A sequence that starts validly but breaks off gives one
    // for the whole piece, while bytes that cannot form a valid sequence, as in the surrogate and
    // overlong cases, give one each.
    const Case cases[] = {
        {{'a', 0xFF, 'b'}, "a" + r + "b"},
        {{0xE2, 0x82}, r},                               // cut short: one replacement
        {{0xE2, 0x82, 'x'}, r + "x"},                    // broken before its end
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},  // valid four-byte sequence
        {{0xED, 0xA0, 0x80}, r + r + r},                 // an encoded surrogate
        {{0xC0, 0x80}, r + r},                           // an overlong form
        {{'o', 'k', 0, 0}, "ok"},                        // closing zeros removed
    };
    for (const Case& c : cases) {
        ByteBuilder b;
        // The length is the exact byte count, so most of these strings have no closing zero, and
        // the reader must accept that.
        b.put_i32(static_cast<std::int32_t>(c.utf8.size())).put_bytes(c.utf8);
        b.put_i32(0).put_i32(0).put_i32(0);
        auto index = read_directory_index(b.data());
        ASSERT_TRUE(index);
        EXPECT_EQ(index->mount_point, c.text);
    }
    // UTF-16: a pair becomes one character, a lone surrogate a replacement.
    ByteBuilder b;
    // Units are little-endian. D83D DE00 is a complete pair and becomes U+1F600; the second D83D
    // is followed by "h" instead of its partner, so it alone is replaced and "h" is kept.
    b.put_i32(-4).put_bytes(std::vector<std::uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0x3D, 0xD8, 'h', 0});
    b.put_i32(0).put_i32(0).put_i32(0);
    auto index = read_directory_index(b.data());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mount_point, "\xF0\x9F\x98\x80" + r + "h");
}

TEST(ReadDirectoryIndex, NoDirectoriesMeansNoFiles) {
    ByteBuilder b;
    // Four zero fields are a complete index: even the root directory may be absent.
    b.put_i32(0).put_i32(0).put_i32(0).put_i32(0);
    auto index = read_directory_index(b.data());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mount_point, "");
    EXPECT_TRUE(index->files.empty());
}

TEST(ReadDirectoryIndex, RefusesBrokenIndexes) {
    // Starts from a valid tree, a root with directory "d" holding file "f", so each case breaks
    // one link or name.
    auto spec_with = [](auto change) {
        DirIndexSpec s;
        s.strings = {"d", "f"};
        s.dirs = {{none, 1, none, none}, {0, none, none, 0}};
        s.files = {{1, none, 0}};
        change(s);
        return s.bytes();
    };
    // For inputs a spec cannot express, such as counts that disagree with the records present.
    auto raw = [](auto fill) {
        ByteBuilder b;
        fill(b);
        return b.take();
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Counts are not trusted for sizes: a huge count fails on the first record that is missing, so
    // the error wants 16 bytes for a directory or 12 for a file. The lowest 32-bit length means
    // 2147483648 units, or 4294967296 bytes, which needs 64-bit arithmetic. Each directory and
    // file may be reached once only, so a file shared by two directories is refused with the same
    // text as a loop.
    const Case cases[] = {
        {"empty", {}, "unexpected end of buffer (wanted 4, have 0)"},
        {"cut after the mount point",
         raw([](ByteBuilder& b) { b.put_i32(1).put_bytes(std::vector<std::uint8_t>{0}); }),
         "unexpected end of buffer (wanted 4, have 0)"},
        {"mount point longer than the input",
         raw([](ByteBuilder& b) { b.put_i32(50).put_text("ab"); }),
         "unexpected end of buffer (wanted 50, have 2)"},
        {"UTF-16 mount point longer than the input",
         raw([](ByteBuilder& b) { b.put_i32(-0x7FFFFFFF - 1).put_text("ab"); }),
         "unexpected end of buffer (wanted 4294967296, have 2)"},
        {"directory records cut",
         raw([](ByteBuilder& b) { b.put_i32(0).put_i32(2).pad_to(4 + 4 + 20); }),
         "unexpected end of buffer (wanted 16, have 4)"},
        {"huge directory count", raw([](ByteBuilder& b) { b.put_i32(0).put_i32(0x7FFFFFFF); }),
         "unexpected end of buffer (wanted 16, have 0)"},
        {"huge file count",
         raw([](ByteBuilder& b) { b.put_i32(0).put_i32(0).put_i32(0x7FFFFFFF).pad_to(30); }),
         "unexpected end of buffer (wanted 12, have 6)"},
        {"huge string count",
         raw([](ByteBuilder& b) { b.put_i32(0).put_i32(0).put_i32(0).put_i32(0x7FFFFFFF); }),
         "unexpected end of buffer (wanted 4, have 0)"},
        {"negative directory count", raw([](ByteBuilder& b) { b.put_i32(0).put_i32(-1); }),
         "invalid container data: negative directory count -1"},
        {"negative file count", raw([](ByteBuilder& b) { b.put_i32(0).put_i32(0).put_i32(-5); }),
         "invalid container data: negative file count -5"},
        {"negative string count",
         raw([](ByteBuilder& b) { b.put_i32(0).put_i32(0).put_i32(0).put_i32(-1); }),
         "invalid container data: negative string count -1"},
        {"child out of range", spec_with([](DirIndexSpec& s) { s.dirs[1].first_child = 2; }),
         "invalid container data: directory index directory 2 is out of range"},
        {"sibling out of range", spec_with([](DirIndexSpec& s) { s.dirs[1].next_sibling = 9; }),
         "invalid container data: directory index directory 9 is out of range"},
        {"file out of range", spec_with([](DirIndexSpec& s) { s.dirs[1].first_file = 1; }),
         "invalid container data: directory index file 1 is out of range"},
        {"next file out of range", spec_with([](DirIndexSpec& s) { s.files[0].next_file = 4; }),
         "invalid container data: directory index file 4 is out of range"},
        {"directory name out of range", spec_with([](DirIndexSpec& s) { s.dirs[1].name = 2; }),
         "invalid container data: directory index string 2 is out of range"},
        {"file name out of range", spec_with([](DirIndexSpec& s) { s.files[0].name = 2; }),
         "invalid container data: directory index string 2 is out of range"},
        {"directory is its own child",
         spec_with([](DirIndexSpec& s) { s.dirs[1].first_child = 1; }),
         "invalid container data: directory index links are not a tree"},
        {"root is a child", spec_with([](DirIndexSpec& s) { s.dirs[1].first_child = 0; }),
         "invalid container data: directory index links are not a tree"},
        {"sibling loop", spec_with([](DirIndexSpec& s) { s.dirs[1].next_sibling = 1; }),
         "invalid container data: directory index links are not a tree"},
        {"file chain loops", spec_with([](DirIndexSpec& s) { s.files[0].next_file = 0; }),
         "invalid container data: directory index file chain loops"},
        {"two directories share a file",
         spec_with([](DirIndexSpec& s) { s.dirs[0].first_file = 0; }),
         "invalid container data: directory index file chain loops"},
    };
    for (const Case& c : cases) {
        auto index = read_directory_index(c.bytes);
        ASSERT_FALSE(index) << c.name;
        EXPECT_EQ(to_string(index.error()), c.text) << c.name;
    }
}

TEST(ReadDirectoryIndex, EveryPrefixFailsCleanly) {
    DirIndexSpec spec;
    spec.strings = {"Content", "A.uasset", "B"};
    spec.dirs = {{none, 1, none, none}, {0, none, none, 0}};
    spec.files = {{1, 1, 3}, {2, none, 4}};
    // The strings come last and every one is read, so dropping even the final byte must fail.
    const auto bytes = spec.bytes();
    ASSERT_TRUE(read_directory_index(bytes));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto index = read_directory_index(std::span(bytes).first(n));
        ASSERT_FALSE(index) << n;
        EXPECT_EQ(index.error().kind, IoStoreErrorKind::UnexpectedEnd) << n;
    }
}

TEST(BuildDirectoryIndex, SplitsPathsAndSharesStrings) {
    // The mount point is not taken off the paths, so "Game" still becomes a directory. Leading and
    // doubled slashes are ignored, which puts both files in the same folder, and "///" has no
    // parts and adds nothing.
    const auto bytes = build_directory_index(
        "/Game/", {{"/Game/Maps/A.uasset", 3}, {"Game//Maps/B.uasset", 5}, {"///", 9}});
    ByteBuilder expected;
    DirIndexSpec::put_string(expected, "/Game/");
    expected.put_i32(3);
    // Each directory points to its first child: root to 1, Game to 2, and Maps to file 0, which
    // links on to file 1.
    expected.put_u32(none).put_u32(1).put_u32(none).put_u32(none);  // root
    expected.put_u32(0).put_u32(2).put_u32(none).put_u32(none);     // Game
    expected.put_u32(1).put_u32(none).put_u32(none).put_u32(0);     // Maps
    expected.put_i32(2);
    expected.put_u32(2).put_u32(1).put_u32(3);
    expected.put_u32(3).put_u32(none).put_u32(5);
    expected.put_i32(4);
    // Strings are stored once each, in order of first use.
    for (const char* s : {"Game", "Maps", "A.uasset", "B.uasset"})
        DirIndexSpec::put_string(expected, s);
    EXPECT_EQ(bytes, expected.data());
    EXPECT_EQ(bytes[0], 7);  // the mount point's L counts its closing zero

    auto read = read_directory_index(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->files, (std::unordered_map<std::string, std::uint32_t>{
                               {"Game/Maps/A.uasset", 3}, {"Game/Maps/B.uasset", 5}}));
}

TEST(BuildDirectoryIndex, SiblingsAndNameSharedByDirectoryAndFile) {
    // "a/y" comes after another directory was added and must still join the existing "a". The name
    // "a" is also a file inside "b", so sharing its string must not mix up the two records.
    const auto bytes = build_directory_index("", {{"a/x", 1}, {"b/a", 2}, {"a/y", 3}, {"c", 4}});
    auto read = read_directory_index(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mount_point, "");
    EXPECT_EQ(read->files, (std::unordered_map<std::string, std::uint32_t>{
                               {"a/x", 1}, {"b/a", 2}, {"a/y", 3}, {"c", 4}}));
    // The root is written even without files: 6 bytes of mount point, 4 + 16 for one directory,
    // and 4 each for the empty file and string lists make 34.
    EXPECT_EQ(build_directory_index("/", {}).size(), 34u);
}

}  // namespace
}  // namespace ue_iostore
