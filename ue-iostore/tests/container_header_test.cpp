/*
 * Pins, byte for byte, the output of two writers: the container header, made by
 * build_container_header and laid out by serialize_container_header, and the companion pak derived
 * from a name. The expected bytes are placed by offset with ByteBuilder and whole buffers are
 * compared, so a moved field or a changed padding length fails the test. For the pak, expected_pak
 * supplies the fixed layout and the cases supply the two fields that vary with the name.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "container_fixture.hpp"
#include "ue_iostore/companion_pak.hpp"
#include "ue_iostore/container_header.hpp"

namespace ue_iostore {
namespace {

using testing::ByteBuilder;

TEST(ContainerHeader, NoPackages) {
    const auto bytes = serialize_container_header(build_container_header(0x1122334455667788, {}));
    ByteBuilder expected;
    expected.u32(0, 0x496F436E)
        .u32(4, 4)
        .u64(8, 0x1122334455667788)
        .u32(16, 0)
        .u32(20, 0)
        .pad_to(48);
    EXPECT_EQ(bytes, expected.data());
    // The low byte of the first word comes first, which pins little-endian order without relying
    // on ByteBuilder.
    EXPECT_EQ(bytes[0], 0x6E);
}

TEST(ContainerHeader, OnePackageWithTwoImports) {
    const auto bytes =
        serialize_container_header(build_container_header(5, {{0xAA, {0xB1, 0xB2}}}));
    // 48 fixed bytes, 8 for the one id and 32 of store entries: a 16-byte record plus two 8-byte
    // imports.
    ASSERT_EQ(bytes.size(), 88u);
    ByteBuilder expected;
    expected.u32(0, 0x496F436E).u32(4, 4).u64(8, 5).u32(16, 1).u64(20, 0xAA).u32(28, 32);
    expected.u32(32, 2).u32(36, 16).u64(48, 0xB1).u64(56, 0xB2).pad_to(88);
    EXPECT_EQ(bytes, expected.data());
}

TEST(ContainerHeader, ImportListsFollowTheEntries) {
    const ContainerHeader h = build_container_header(9, {{3, {}}, {1, {0x10}}, {2, {0x20, 0x21}}});
    EXPECT_EQ(h.package_ids, (std::vector<std::uint64_t>{3, 1, 2}));
    ASSERT_EQ(h.store_entries.size(), 72u);
    ByteBuilder entries;
    // The offset in a 16-byte record counts from that record's own start: 16 + 32 = 48 for record
    // 1, 32 + 24 = 56 for record 2. Package 3 has no imports, so its record stays zero.
    entries.u32(16, 1).u32(20, 32).u32(32, 2).u32(36, 24);
    entries.u64(48, 0x10).u64(56, 0x20).u64(64, 0x21);
    EXPECT_EQ(h.store_entries, entries.data());
    const auto bytes = serialize_container_header(h);
    EXPECT_EQ(bytes.size(), 48u + 24 + 72);
    EXPECT_EQ(bytes[20 + 24], 72);  // L after the three ids
}

// The pak's fixed layout with the two name-dependent fields given.
std::vector<std::uint8_t> expected_pak(std::uint32_t seed, const std::string& footer_sha1_hex) {
    auto unhex = [](const std::string& h) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < h.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return out;
    };
    ByteBuilder b(339);
    // The offset and size pairs chain on: the block at 106 is 8 bytes long, so the next starts at
    // 114.
    b.u32(0, 2).u8(4, '/').u32(6, 0).u64(10, seed).u32(18, 1).u64(22, 106).u64(30, 8);
    b.bytes(38, unhex("05fe405753166f125559e7c9ac558654f107c7e9"));
    b.u32(58, 1).u64(62, 114).u64(70, 4);
    b.bytes(78, unhex("9069ca78e7450a285173431b3e52c5c25299e473"));
    b.u32(135, 0x5A6F12E1).u32(139, 11).u64(143, 0).u64(151, 106);
    b.bytes(159, unhex(footer_sha1_hex));
    return b.take();
}

TEST(CompanionPak, ExactBytesForSomeNames) {
    struct Case {
        const char* name;
        std::uint32_t seed;
        const char* footer;
    };
    const Case cases[] = {
        {"pakchunk996-TALVORNREG_P", 0x6f62fcdc, "f2be2867da4885d07ef91953acedebd8a7e178d4"},
        {"", 0xb94913af, "aec1395092f7b9022f3c7db16a5905273a211b3d"},
        {"MyMod_P", 0xdb8787e6, "2c7fb2353a4f88cf55986402169b3248dd11ac44"},
    };
    for (const Case& c : cases) {
        const auto pak = write_companion_pak(c.name);
        ASSERT_EQ(pak.size(), 339u);
        EXPECT_EQ(pak, expected_pak(c.seed, c.footer)) << c.name;
        EXPECT_EQ(write_companion_pak(c.name), pak);
    }
    // The footer hash covers the finished primary index.
    const auto pak = build_empty_pak(0x0123456789);
    std::uint8_t digest[20];
    SHA1(pak.data(), 106, digest);
    EXPECT_TRUE(std::equal(digest, digest + 20, pak.begin() + 159));
}

}  // namespace
}  // namespace ue_iostore
