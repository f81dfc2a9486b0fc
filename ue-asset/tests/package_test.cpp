/*
 * Tests reading, editing and writing zen packages on bytes built by hand. A Layout describes a
 * package, build() turns it into bytes and records where each section went, and the tests pass
 * those bytes through parse_zen_package and back through rebuild_package. Edits go through
 * replace_export_bytes and intern_name on the parsed package, which is then checked directly or
 * rebuilt and parsed again. Many expected numbers follow from the default Layout, so changing its
 * names, exports or sizes shifts them in several tests.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "byte_builder.hpp"
#include "ue_asset/package.hpp"
#include "ue_iostore/city.hpp"

namespace ue_asset {
namespace {

using testing::ByteBuilder;
using testing::Bytes;

// Hashes the bytes exactly as given, without lower-casing, so a test that expects a name hash has
// to pass text already in lower case.
std::uint64_t city(std::span<const std::uint8_t> bytes) {
    return ue_iostore::city_hash64(bytes);
}
std::uint64_t city(std::string_view s) {
    return city(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The length counts characters or UTF-16 units while stored.size() counts bytes. They differ for
// wide names: seven units take 14 bytes.
struct StoredName {
    std::string stored;  // bytes as stored: 8-bit text, or UTF-16LE units
    bool wide = false;
    std::size_t length = 0;  // characters
};

StoredName ascii(std::string s) {
    return {s, false, s.size()};
}
// Splits each unit low byte first, whatever the byte order of the host. A surrogate pair counts as
// two in the length.
StoredName utf16(std::u16string units) {
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return {bytes, true, units.size()};
}

// Writes the count, the total of string bytes, the hash version, the hashes, the length headers
// and then the strings with nothing between them. The hashes are just first_hash, first_hash + 1
// and so on, so a test can tell a stored hash from a recomputed one.
void put_batch(ByteBuilder& b, const std::vector<StoredName>& names, std::uint64_t version,
               std::uint64_t first_hash) {
    b.put_u32(static_cast<std::uint32_t>(names.size()));
    // An empty batch is the 4-byte count alone; not even the hash version follows it.
    if (names.empty()) return;
    std::uint32_t total = 0;
    for (const StoredName& n : names)
        total += static_cast<std::uint32_t>(n.stored.size());
    b.put_u32(total).put_u64(version);
    for (std::size_t i = 0; i < names.size(); ++i)
        b.put_u64(first_hash + i);
    // The top bit marks UTF-16 and the low 15 bits hold the length, high byte first. "Foo" gets
    // 0x0003 and the seven-unit wide name gets 0x8007.
    for (const StoredName& n : names)
        b.put_be16(static_cast<std::uint16_t>((n.wide ? 0x8000 : 0) | n.length));
    for (const StoredName& n : names)
        b.put_text(n.stored);
}

// The defaults describe a valid package. The size of the export map is kept apart from the list of
// exports so that a test can declare a size that is no multiple of 72; a test that changes the
// exports must otherwise adjust export_map_bytes and export_data with them.
struct Layout {
    std::vector<StoredName> names = {ascii("Foo"), ascii("DataTable"), utf16(u"\u00DCn\u00EFcode")};
    std::vector<StoredName> imported = {ascii("/Script/Engine")};
    Bytes filler = {1, 2, 3, 4, 5};
    std::size_t bulk_entries = 2;
    std::size_t export_map_bytes = 3 * 72;
    // Offset and size of each export, counted from the start of the export data rather than of the
    // package. They cover the 350 bytes without gaps: 0 to 100, 100 to 300 and 300 to 350.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> exports = {
        {0, 100}, {100, 200}, {300, 50}};
    std::size_t export_data = 350;
    bool tag = true;
};

// Where the builder put things.
struct Built {
    Bytes bytes;
    // The section starts in the order in which the summary stores them from byte 24. A section
    // ends where the next one begins.
    std::uint32_t offsets[7] = {};
    std::uint32_t header_size = 0;
};

// A package laid out section by section as the format orders them.
Built build(const Layout& l) {
    ByteBuilder b;
    // Leaves room for the summary: a word at 0, the header size at 4, four words up to 24 and
    // seven offsets up to 52. It is filled in last, because the offsets are known only after the
    // sections are placed.
    b.pad_to(52);
    put_batch(b, l.names, 0xC1640000, 0x1000);
    b.put_u64(l.filler.size()).put_bytes(l.filler);
    // The size is in bytes, and an entry of three 8-byte and two 4-byte numbers takes 32.
    b.put_u64(32 * l.bulk_entries);
    for (std::size_t i = 0; i < l.bulk_entries; ++i)
        b.put_u64(10 + i).put_u64(20 + i).put_u64(30 + i).put_u32(40).put_u32(50);
    Built out;
    out.offsets[0] = static_cast<std::uint32_t>(b.size());
    b.put_u64(0xAAAA).put_u64(0xBBBB);
    out.offsets[1] = static_cast<std::uint32_t>(b.size());
    b.put_u64(0x8000000000000001);
    out.offsets[2] = static_cast<std::uint32_t>(b.size());
    const std::size_t map_at = b.size();
    for (std::size_t i = 0; i < l.exports.size(); ++i) {
        // Some fields depend on i, so a parser that mixes up entries returns a wrong value: the
        // class index of the third export is 0x77 + 2 = 0x79.
        const std::size_t e = map_at + 72 * i;
        b.u64(e, l.exports[i].first).u64(e + 8, l.exports[i].second);
        b.u32(e + 16, 1).u32(e + 20, 0).u64(e + 24, 0).u64(e + 32, 0x77 + i);
        b.u64(e + 40, 5)
            .u64(e + 48, 6)
            .u64(e + 56, 0xFEED + i)
            .u32(e + 64, 8)
            .u32(e + 68, 0x01020304);
    }
    // With 100 bytes declared and one export, 28 bytes are left over after its 72-byte entry. With
    // the default 216 bytes and three exports nothing is added.
    b.pad_to(map_at + l.export_map_bytes);
    out.offsets[3] = static_cast<std::uint32_t>(b.size());
    // Four words make two export bundle entries of 8 bytes; the five words of the next section
    // make one dependency bundle header of 20.
    b.put_u32(1).put_u32(2).put_u32(3).put_u32(4);
    out.offsets[4] = static_cast<std::uint32_t>(b.size());
    b.put_u32(1).put_u32(2).put_u32(3).put_u32(4).put_u32(5);
    out.offsets[5] = static_cast<std::uint32_t>(b.size());
    b.put_u32(7).put_u32(8);
    out.offsets[6] = static_cast<std::uint32_t>(b.size());
    put_batch(b, l.imported, 0xC1640000, 0x2000);
    // The number of each imported name follows the batch and still belongs to the header, so
    // header_size is taken after this loop.
    for (std::size_t i = 0; i < l.imported.size(); ++i)
        b.put_u32(static_cast<std::uint32_t>(i));
    out.header_size = static_cast<std::uint32_t>(b.size());
    // The zero at byte 0 means that there is no versioning block; ParseErrors sets it to 1 to have
    // the package refused.
    b.u32(0, 0).u32(4, out.header_size).u32(8, 0x11).u32(12, 0x22).u32(16, 0x33).u32(20, 0x44);
    for (int i = 0; i < 7; ++i)
        b.u32(24 + 4 * static_cast<std::size_t>(i), out.offsets[i]);
    // Neighbouring bytes differ, so export data copied from a shifted position does not compare
    // equal.
    for (std::size_t i = 0; i < l.export_data; ++i)
        b.put_u8(static_cast<std::uint8_t>(i * 7));
    // The tag counts neither towards the header size nor towards the export data, so the parser
    // has to take it off the end.
    if (l.tag) b.put({0xC1, 0x83, 0x2A, 0x9E});
    out.bytes = b.take();
    return out;
}

// Returning "parsed" on success turns an unexpected success into an ordinary string mismatch in
// the caller.
std::string parse_error(const Bytes& bytes) {
    auto p = parse_zen_package(bytes);
    return p ? std::string("parsed") : to_string(p.error());
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a failure
// the empty result makes the caller's comparison fail too.
Bytes rebuilt(const ZenPackage& p) {
    auto bytes = rebuild_package(p);
    EXPECT_TRUE(bytes) << to_string(bytes.error());
    return bytes ? *bytes : Bytes{};
}

TEST(Package, ParsesEveryTableAndRebuildsTheSameBytes) {
    const Built built = build(Layout{});
    auto p = parse_zen_package(built.bytes);
    ASSERT_TRUE(p) << to_string(p.error());
    EXPECT_EQ(p->name_map.names, (std::vector<std::string>{"Foo", "DataTable",
                                                           "\xC3\x9Cn\xC3\xAF"
                                                           "code"}));
    // The invented hashes come back as stored, so the byte comparison below holds only if the
    // rebuild keeps them instead of hashing the names again.
    EXPECT_EQ(p->name_map.hashes, (std::vector<std::uint64_t>{0x1000, 0x1001, 0x1002}));
    EXPECT_EQ(p->name_map.hash_version, 0xC1640000u);
    EXPECT_EQ(p->filler, (Bytes{1, 2, 3, 4, 5}));
    ASSERT_EQ(p->bulk_data_map.size(), 2u);
    EXPECT_EQ(p->bulk_data_map[1].wide[2], 31u);
    EXPECT_EQ(p->imported_public_export_hashes, (std::vector<std::uint64_t>{0xAAAA, 0xBBBB}));
    EXPECT_EQ(p->import_map.size(), 1u);
    ASSERT_EQ(p->export_map.size(), 3u);
    EXPECT_EQ(p->export_map[2].offset, 300u);
    EXPECT_EQ(p->export_map[2].size, 50u);
    EXPECT_EQ(p->export_map[2].class_index, 0x79u);
    EXPECT_EQ(p->export_map[2].kept_68, 0x01020304u);
    EXPECT_EQ(p->export_bundle_entries.size(), 2u);
    EXPECT_EQ(p->dependency_bundle_headers.size(), 1u);
    EXPECT_EQ(p->dependency_bundle_entries, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(p->imported_package_names.names, std::vector<std::string>{"/Script/Engine"});
    EXPECT_EQ(p->imported_package_name_numbers, std::vector<std::uint32_t>{0});
    EXPECT_EQ(p->summary_words, (std::array<std::uint32_t, 4>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(p->export_data.size(), 350u);
    EXPECT_TRUE(p->has_trailing_tag);
    EXPECT_EQ(rebuilt(*p), built.bytes);

    Layout untagged;
    untagged.tag = false;
    untagged.filler = {};
    untagged.bulk_entries = 0;
    const Built plain = build(untagged);
    auto q = parse_zen_package(plain.bytes);
    ASSERT_TRUE(q) << to_string(q.error());
    EXPECT_FALSE(q->has_trailing_tag);
    EXPECT_EQ(rebuilt(*q), plain.bytes);
}

TEST(Package, EmptyBatchesAndATagOnlyExportData) {
    Layout l;
    l.names = {};
    l.imported = {};
    l.exports = {};
    l.export_map_bytes = 0;
    // The last four bytes are now the tag alone, which must not be reported as export data.
    l.export_data = 0;
    const Built built = build(l);
    auto p = parse_zen_package(built.bytes);
    ASSERT_TRUE(p) << to_string(p.error());
    EXPECT_TRUE(p->name_map.names.empty());
    EXPECT_EQ(p->name_map.hash_version, 0u);
    EXPECT_TRUE(p->export_data.empty());
    EXPECT_TRUE(p->has_trailing_tag);
    EXPECT_EQ(rebuilt(*p), built.bytes);

    // A name added to the empty map goes into a batch of one with hash version 0.
    ASSERT_EQ(intern_name(*p, "Row"), 0u);
    auto grown = parse_zen_package(rebuilt(*p));
    ASSERT_TRUE(grown) << to_string(grown.error());
    EXPECT_EQ(grown->name_map.names, std::vector<std::string>{"Row"});
    EXPECT_EQ(grown->name_map.hash_version, 0u);
    // The new name gets a real hash, taken over its lower-case form, while the name itself keeps
    // its capital.
    EXPECT_EQ(grown->name_map.hashes, std::vector<std::uint64_t>{city("row")});
}

TEST(Package, ParseErrors) {
    const Built good = build(Layout{});
    // Each case changes its own copy of the good package, so no change carries over into the next
    // case.
    auto with = [&](auto change) {
        Bytes b = good.bytes;
        change(b);
        return b;
    };
    auto set32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    Layout odd_map;
    odd_map.export_map_bytes = 100;
    odd_map.exports = {{0, 10}};
    const Built odd_map_built = build(odd_map);

    struct Case {
        const char* what;
        Bytes bytes;
        const char* text;
    };
    // An early end is reported at the start of the field that does not fit. In 30 bytes the word
    // at 28 would need 32, which gives 0x1c; with the hashes cut, the first lies at 68 and the
    // second fails at 76, 0x4c.
    const Case cases[] = {
        {"30 bytes", Bytes(30, 0), "package data ends early at 0x1c"},
        {"versioned", with([&](Bytes& b) { set32(b, 0, 1); }),
         "packages with a versioning block are not modelled"},
        {"too many names", with([&](Bytes& b) { set32(b, 52, 1000001); }),
         "implausible name count"},
        {"as many names as allowed, then the end",
         ByteBuilder().pad_to(52).put_u32(1000000).put_u32(0).put_u64(0).take(),
         "package data ends early at 0x44"},
        {"hashes cut",
         ByteBuilder().pad_to(52).put_u32(2).put_u32(0).put_u64(0).put_u64(1).put_u8(0).take(),
         "package data ends early at 0x4c"},
        {"bulk data map of 40 bytes", with([&](Bytes& b) {
             // The bulk size follows the name map and the 5-byte filler.
             const std::size_t at = 52 + 4 + 4 + 8 + 3 * 8 + 3 * 2 + 3 + 9 + 14 + 8 + 5;
             // The sum is 137: 52 for the summary, 16 for the batch's count, total and version, 24
             // for hashes, 6 for length headers, 26 for strings and 13 for the filler with its
             // size.
             set32(b, at, 40);
         }),
         "bulk data map has a size of 40 bytes, not a whole number of 32-byte entries"},
        {"export map of 100 bytes", odd_map_built.bytes,
         "export map has a size of 100 bytes, not a whole number of 72-byte entries"},
        {"bulk map ends elsewhere", with([&](Bytes& b) { set32(b, 24, good.offsets[0] + 8); }),
         "the bulk-data map does not end where the imported public export hashes begin"},
        {"offsets backwards", with([&](Bytes& b) { set32(b, 28, good.offsets[0] - 8); }),
         "section offsets run backwards"},
        {"header size elsewhere", with([&](Bytes& b) { set32(b, 4, good.header_size + 4); }),
         "the imported package names do not end at the declared header size"},
        {"import map past the end", with([&](Bytes& b) {
             // The five later offsets move together so that they still run forwards. The import
             // map then claims 800,000 bytes, or 100,000 entries, and the input ends first.
             for (int i = 2; i < 7; ++i)
                 set32(b, 24 + 4 * static_cast<std::size_t>(i), good.offsets[1] + 800000);
         }),
         nullptr},
    };
    for (const Case& c : cases) {
        const std::string got = parse_error(c.bytes);
        if (c.text) {
            EXPECT_EQ(got, c.text) << c.what;
        } else {
            // The first 8-byte entry that does not fit in the rest of the input.
            const std::size_t left = good.bytes.size() - good.offsets[1];
            // With the default Layout 666 bytes are left from the start of the import map, so 83
            // entries fit and the error lies 664 bytes after that start.
            EXPECT_EQ(got, fmt::format("package data ends early at 0x{:x}",
                                       good.offsets[1] + left / 8 * 8))
                << c.what;
        }
    }
}

TEST(Package, EveryTruncationOfTheHeaderFails) {
    const Built built = build(Layout{});
    for (std::size_t n = 0; n < built.bytes.size(); ++n) {
        auto p = parse_zen_package(std::span(built.bytes).first(n));
        // A cut inside the header must be reported as an early end, not as sections that disagree.
        // From header_size on, even a package with part of its tag missing parses.
        if (n < built.header_size) {
            ASSERT_FALSE(p) << n;
            EXPECT_EQ(p.error().kind, PackageErrorKind::EndsEarly) << n;
            EXPECT_LE(p.error().offset, n) << n;
        } else {
            ASSERT_TRUE(p) << n;  // the export data is whatever follows the header
        }
    }
}

TEST(Package, ReplaceExportBytes) {
    auto p = *parse_zen_package(build(Layout{}).bytes);
    const Bytes before = p.export_data;
    // Export 1 shrinks from 200 to 150 bytes, so export 2 moves from 300 to 250 and the data drops
    // from 350 to 300 bytes.
    ASSERT_TRUE(replace_export_bytes(p, 1, Bytes(150, 0xEE)));
    EXPECT_EQ(p.export_map[0].offset, 0u);
    EXPECT_EQ(p.export_map[1].offset, 100u);
    EXPECT_EQ(p.export_map[2].offset, 250u);
    EXPECT_EQ(p.export_map[0].size, 100u);
    EXPECT_EQ(p.export_map[1].size, 150u);
    EXPECT_EQ(p.export_map[2].size, 50u);
    ASSERT_EQ(p.export_data.size(), 300u);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 100, p.export_data.begin()));
    EXPECT_EQ(p.export_data[100], 0xEE);
    EXPECT_EQ(p.export_data[249], 0xEE);
    EXPECT_TRUE(std::equal(before.begin() + 300, before.end(), p.export_data.begin() + 250));

    // Growing the last export moves nothing else.
    ASSERT_TRUE(replace_export_bytes(p, 2, Bytes(60, 1)));
    EXPECT_EQ(p.export_map[2].offset, 250u);
    EXPECT_EQ(p.export_data.size(), 310u);

    // Failures change nothing.
    const ZenPackage kept = p;
    auto out = replace_export_bytes(p, 3, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), "export index out of range");
    // The export would end at 311, one byte past the 310 bytes of data.
    p.export_map[0].offset = 305;
    p.export_map[0].size = 6;
    out = replace_export_bytes(p, 0, {1});
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), "export lies outside the export data");
    // Offset plus size wraps round to 0 in 64 bits, so a check that simply adds the two would let
    // this export through.
    p.export_map[0].offset = 1;
    p.export_map[0].size = ~std::uint64_t{0};
    out = replace_export_bytes(p, 0, {1});
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), "export lies outside the export data");
    // Only the data is compared, because the test itself changed the fields of export 0 after
    // making the copy.
    EXPECT_EQ(p.export_data, kept.export_data);
}

TEST(Package, InternedNamesGrowTheHeaderOnly) {
    const Built built = build(Layout{});
    auto p = *parse_zen_package(built.bytes);
    EXPECT_EQ(intern_name(p, "DataTable"), 1u);
    EXPECT_EQ(p.name_map.names.size(), 3u);
    EXPECT_EQ(intern_name(p, "foo"), 3u);  // "Foo" is another name
    EXPECT_EQ(intern_name(p, "foo"), 3u);
    EXPECT_EQ(p.name_map.hashes.back(), city("foo"));

    const Bytes bytes = rebuilt(p);
    // The three bytes of text plus an 8-byte hash and a 2-byte length header.
    const std::uint32_t grown = 3 + 10;
    auto u32_at = [&](const Bytes& b, std::size_t at) {
        return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
               std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(u32_at(bytes, 4), built.header_size + grown);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(u32_at(bytes, 24 + 4 * static_cast<std::size_t>(i)), built.offsets[i] + grown);
    auto again = parse_zen_package(bytes);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(again->name_map.names.back(), "foo");
    // Export offsets count from the start of the export data, so a longer header leaves them as
    // they were.
    EXPECT_EQ(again->export_map[2].offset, 300u);
    EXPECT_EQ(again->export_data, p.export_data);
}

// A name whose length does not fit the 15-bit field is refused rather than written broken.
TEST(Package, NamesTooLongForTheirLengthFieldAreRefused) {
    auto p = *parse_zen_package(build(Layout{}).bytes);
    const std::string longest(32767, 'a');
    ASSERT_EQ(intern_name(p, longest), 3u);
    auto back = parse_zen_package(rebuilt(p));
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(back->name_map.names.back(), longest);

    const std::string text = "a name longer than 32767 characters cannot be stored";
    auto refused = intern_name(p, std::string(32768, 'a'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), text);
    std::string wide;
    for (int i = 0; i < 32768; ++i)
        wide += "\xC3\xA9";  // 32,768 UTF-16 units
    EXPECT_FALSE(intern_name(p, wide));
    EXPECT_EQ(p.name_map.names.size(), 4u);

    // Pushing onto the list directly bypasses the check in intern_name, so rebuild_package has to
    // check the length itself.
    p.imported_package_names.names.push_back(std::string(40000, 'b'));
    auto broken = rebuild_package(p);
    ASSERT_FALSE(broken);
    EXPECT_EQ(to_string(broken.error()), text);
}

TEST(Package, NameHashLowerCasesByUnicode) {
    EXPECT_EQ(name_hash("DataTable"), city("datatable"));
    EXPECT_EQ(name_hash(""), 0x9AE16A3B2F90404Fu);
    struct Case {
        const char* name;
        std::u16string lower;
    };
    // Lower-casing one character at a time by a fixed table would not pass: one letter here
    // becomes two units, and the sigma takes another form because it ends the word.
    const Case cases[] = {
        {"\xC3\x84rger", u"\u00E4rger"},         // Ä
        {"\xC4\xB0stanbul", u"i\u0307stanbul"},  // İ lower-cases to two units
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", u"\u03BF\u03B4\u03BF\u03C2"},  // final sigma
        {"K\xE2\x84\xAA", u"kk"},                                           // Kelvin sign
        {"\xF0\x90\x90\x80", u"\U00010428"},  // Deseret, a surrogate pair
    };
    for (const Case& c : cases) {
        Bytes units;
        // A name with a character outside ASCII is hashed as UTF-16LE even if its lower-case form
        // is plain ASCII: the Kelvin sign case hashes four bytes, k, 0, k, 0.
        for (char16_t u : c.lower) {
            units.push_back(static_cast<std::uint8_t>(u & 0xFF));
            units.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        EXPECT_EQ(name_hash(c.name), city(units)) << c.name;
    }
}

}  // namespace
}  // namespace ue_asset
