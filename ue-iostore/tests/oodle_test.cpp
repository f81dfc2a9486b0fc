/*
 * Covers how an Oodle library is named, found and called, and how Oodle blocks are decoded with
 * the built-in decoder, alone and inside a container. Real compressed data and a real library are
 * not needed: small hand-made streams feed the decoder, and fake loaders and a fake decompress
 * function stand in for the library. The choice of decoder is process-wide state, so the decoding
 * tests pass no hints until that choice has been made.
 */
#include <gtest/gtest.h>

#include <thread>

#include "container_fixture.hpp"
#include "ue_iostore/container.hpp"
#include "ue_iostore/decompress.hpp"
#include "ue_iostore/oodle.hpp"

namespace ue_iostore {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Oodle streams that need no codec: an uncompressed block (header 4C 06) carries its bytes raw;
// a Kraken block (0C 06) whose quantum header is 07 FF FF fills the quantum with the next byte.
std::vector<std::uint8_t> raw_stream(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> s;
    // The test for offset 0 lets empty input through once, so it still yields a two-byte header.
    // Longer input gets a header per 0x40000 bytes: 0x40001 bytes become a full block plus a block
    // of one byte, 0x40005 bytes in all.
    for (std::size_t off = 0; off < bytes.size() || off == 0; off += 0x40000) {
        s.push_back(0x4C);
        s.push_back(0x06);
        const std::size_t n = std::min<std::size_t>(0x40000, bytes.size() - off);
        s.insert(s.end(), bytes.begin() + off, bytes.begin() + off + n);
        if (bytes.empty()) break;
    }
    return s;
}

// The stream is six bytes whatever it expands to; the output length comes from the size the caller
// asks for.
std::vector<std::uint8_t> memset_stream(std::uint8_t value) {
    return {0x8C, 0x06, 0x07, 0xFF, 0xFF, value};
}

TEST(OodleDllVersion, ParsesTheVersionNumber) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> version;
    };
    // The whole name must match, without regard to case. The number may have a plus sign and
    // leading zeros, but needs at least one digit and must fit 32 bits: 4294967295 is accepted,
    // while 4294967296 gives no version instead of wrapping to 0.
    const Case cases[] = {
        {"oo2core_9_win64.dll", 9},
        {"OO2CORE_9_WIN64.DLL", 9},
        {"oo2core_+12_win64.dll", 12},
        {"oo2core_007_win64.dll", 7},
        {"oo2core_4294967295_win64.dll", 4294967295u},
        {"oo2core_4294967296_win64.dll", std::nullopt},
        {"oo2core__win64.dll", std::nullopt},
        {"oo2core_+_win64.dll", std::nullopt},
        {"oo2core_win64.dll", std::nullopt},
        {"oo2core_-1_win64.dll", std::nullopt},
        {"oo2core_9_win32.dll", std::nullopt},
        {"oo2core_9a_win64.dll", std::nullopt},
        {"xoo2core_9_win64.dll", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oodle_dll_version(c.name), c.version) << c.name;
}

TEST(LocateOodleDll, PicksTheHighestVersionInAFolder) {
    TempDir tmp;
    tmp.write("oo2core_8_win64.dll", {});
    tmp.write("OO2CORE_9_WIN64.DLL", {});
    tmp.write("readme.txt", {});
    // Version 10 in the subfolder would win if the search went deeper, so the expected 9 shows
    // that only the folder itself is scanned. The upper-case name must also come back as it is
    // spelled on disk.
    fs::create_directory(tmp.path() / "sub");
    tmp.write("sub/oo2core_10_win64.dll", {});
    EXPECT_EQ(locate_oodle_dll(tmp.path()), tmp.path() / "OO2CORE_9_WIN64.DLL");
    // A file is the answer whatever its name; a missing path gives nothing.
    EXPECT_EQ(locate_oodle_dll(tmp.path() / "readme.txt"), tmp.path() / "readme.txt");
    EXPECT_EQ(locate_oodle_dll(tmp.path() / "nothing"), std::nullopt);

    TempDir other;
    // A name without a version number is passed over in a folder scan, even when it is the sole
    // candidate.
    other.write("oo2core_win64.dll", {});
    EXPECT_EQ(locate_oodle_dll(other.path()), std::nullopt);
}

TEST(ProbeOodleLibrary, TheFirstPathFoundDecides) {
    TempDir empty;
    TempDir with_lib;
    const auto lib = with_lib.write("oo2core_9_win64.dll", {});
    std::vector<fs::path> asked;
    // Builds a loader that records each path it is asked for and gives a fixed answer. The answer
    // is captured by copy because the parameter is gone once the outer lambda returns; the list is
    // captured by reference so the test can read it afterwards.
    auto loader = [&](std::optional<OodleLibrary> answer) {
        return [&, answer](const fs::path& p) {
            asked.push_back(p);
            return answer;
        };
    };
    OodleLibrary fake{lib, nullptr, nullptr};

    // A folder without a library, then a library file: the file is loaded.
    const std::vector<fs::path> hints = {empty.path(), lib, with_lib.path()};
    EXPECT_TRUE(probe_oodle_library(hints, loader(fake)));
    // One recorded path proves two things: the empty folder never reached the loader, and the
    // probe stopped before the third hint, which would have led to the same library.
    EXPECT_EQ(asked, std::vector<fs::path>{lib});

    // A path that fails to load ends the probe: later hints are not tried.
    asked.clear();
    const std::vector<fs::path> broken_first = {empty.path() / "bad.dll", lib};
    // The file has to exist before the probe runs. A missing path would count as not found, and
    // the probe would move on to the working library.
    empty.write("bad.dll", {});
    EXPECT_FALSE(probe_oodle_library(broken_first, loader(std::nullopt)));
    EXPECT_EQ(asked, std::vector<fs::path>{empty.path() / "bad.dll"});

    asked.clear();
    EXPECT_FALSE(probe_oodle_library({}, loader(fake)));
    EXPECT_TRUE(asked.empty());

    // This platform loads no Windows library.
    EXPECT_FALSE(load_oodle_library(lib));
}

std::intptr_t fake_decompress(const std::uint8_t* src, std::intptr_t src_len, std::uint8_t* dst,
                              std::intptr_t dst_len, std::int32_t fuzz, std::int32_t crc,
                              std::int32_t verbose, std::uint8_t* dict, std::intptr_t dict_size,
                              void* cb, void* cb_data, void* scratch, std::intptr_t scratch_size,
                              std::int32_t phase) {
    // Pins the fixed arguments the wrapper must pass. A change to one of them turns the result
    // into -2, which fails the count check in the test below.
    if (fuzz != 1 || crc != 0 || verbose != 0 || dict != nullptr || dict_size != 0 ||
        cb != nullptr || cb_data != nullptr || scratch != nullptr || scratch_size != 0 ||
        phase != 3) {
        return -2;
    }
    // The source names how many bytes to produce: its first byte, or all when it is 0xFF.
    const std::intptr_t n = src[0] == 0xFF ? dst_len : src[0];
    // Writing stops at the destination's end even if the source byte asks for more, while the
    // return value still reports the requested count.
    for (std::intptr_t i = 0; i < n && i < dst_len; ++i)
        dst[i] = static_cast<std::uint8_t>(i);
    return src_len > 1 ? -1 : n;
}

TEST(DecompressWithLibrary, CountsMustMatch) {
    const OodleLibrary lib{"oo2core_9_win64.dll", nullptr, &fake_decompress};
    const std::vector<std::uint8_t> all = {0xFF};
    EXPECT_EQ(*decompress_with_library(lib, all, 4), (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // A short count is an error, not a shorter result: the source byte 10 produces 10 bytes where
    // 16 were asked for. The two-byte source further down makes the fake return -1, which is
    // reported through the same message.
    const std::vector<std::uint8_t> ten = {10};
    EXPECT_EQ(to_string(decompress_with_library(lib, ten, 16).error()),
              "Oodle decompress returned 10, expected 16");
    const std::vector<std::uint8_t> failing = {1, 1};
    EXPECT_EQ(to_string(decompress_with_library(lib, failing, 16).error()),
              "Oodle decompress returned -1, expected 16");
}

TEST(OodleDecompress, BuiltInDecoderDecodesWithoutHints) {
    const auto plain = testing::noise(0x40001, 3);  // two blocks
    EXPECT_EQ(*oodle_decompress(raw_stream(plain), plain.size(), {}), plain);
    EXPECT_EQ(*oodle_decompress(memset_stream(0x41), 1000, {}),
              std::vector<std::uint8_t>(1000, 0x41));
    EXPECT_TRUE(oodle_decompress({}, 0, {})->empty());

    const std::vector<std::uint8_t> bad_header = {0x1C, 0x06, 1, 2, 3};
    EXPECT_EQ(to_string(oodle_decompress(bad_header, 3, {}).error()),
              "Oodle decode failed: QuillfenError");
    // The stream carries 10 raw bytes but 16 are requested, so the decoder must fail rather than
    // return a partial block.
    const auto short_raw = raw_stream(testing::noise(10, 4));
    EXPECT_EQ(to_string(oodle_decompress(short_raw, 16, {}).error()),
              "Oodle decode failed: QuillfenError");
    // Hints given after the first Oodle block of the process are not looked at.
    TempDir tmp;
    // The library file is empty and could not be loaded, yet the five bytes decode, because the
    // earlier calls in this test have already settled on the built-in decoder.
    const auto lib = tmp.write("oo2core_9_win64.dll", {});
    const std::vector<fs::path> hints = {lib};
    EXPECT_EQ(*oodle_decompress(memset_stream(7), 5, hints), std::vector<std::uint8_t>(5, 7));
}

TEST(OodleDecompress, EachThreadDecodesWithItsOwnState) {
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each thread writes its own element of good, so no lock is needed. Results are counted
        // here and checked after the joins; a failed or wrong decode leaves that thread's count
        // below 50.
        threads.emplace_back([t, &good] {
            const auto plain = testing::noise(5000 + t, static_cast<std::uint64_t>(t));
            for (int i = 0; i < 50; ++i) {
                auto out = oodle_decompress(raw_stream(plain), plain.size(), {});
                if (out && *out == plain) ++good[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good, std::vector<int>(4, 50));
}

TEST(ReadChunk, OodleBlocksSitBesideStoredOnes) {
    const auto a = testing::noise(64, 5);
    const auto b = testing::noise(64, 6);
    const auto sa = raw_stream(a);
    const auto sb = memset_stream(0x5A);
    testing::TocSpec spec;
    spec.block_size = 64;
    spec.method_names = {"Oodle"};
    std::vector<std::uint8_t> ucas = sa;
    // Rounds up to the next multiple of 16, where the following block starts. The first stream is
    // 66 bytes and pads to 80; the second starts there, ends at 86 and pads to 96, which is the
    // third block's offset.
    ucas.resize((ucas.size() + 15) & ~std::size_t{15});
    const std::uint64_t second = ucas.size();
    ucas.insert(ucas.end(), sb.begin(), sb.end());
    ucas.resize((ucas.size() + 15) & ~std::size_t{15});
    const std::uint64_t third = ucas.size();
    ucas.insert(ucas.end(), b.begin(), b.end());
    // An Oodle block that claims more than the block size is decoded to the block size only.
    spec.blocks = {{0, static_cast<std::uint32_t>(sa.size()), 64, 1},
                   {second, static_cast<std::uint32_t>(sb.size()), 1000, 1},
                   {third, 64, 64, 0}};
    // The chunk starts 10 bytes into the first block and runs for 180 of the 192 decoded bytes.
    // That takes 54 bytes from the first block, all 64 of the second and 62 of the third, so both
    // ends are cut inside a block.
    spec.entries = {{ChunkId{1, 0, 0, 1}, 10, 180}};
    TempDir tmp;
    const auto utoc = tmp.write("o.utoc", spec.utoc());
    tmp.write("o.ucas", ucas);
    auto c = open_container(utoc);
    ASSERT_TRUE(c);
    auto bytes = read_chunk(*c, c->chunks[0], std::nullopt, {});
    ASSERT_TRUE(bytes) << to_string(bytes.error());
    std::vector<std::uint8_t> expected(a.begin() + 10, a.end());
    expected.insert(expected.end(), 64, 0x5A);
    expected.insert(expected.end(), b.begin(), b.end() - 2);
    EXPECT_EQ(*bytes, expected);
    // The method name is matched without regard to case, and the size asked for decides how much
    // comes out.
    EXPECT_EQ(*decompress_block("OODLE", sb, 3, {}), std::vector<std::uint8_t>(3, 0x5A));
}

}  // namespace
}  // namespace ue_iostore
