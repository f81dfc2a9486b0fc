/*
 * Checks BLAKE3 and CityHash64 against answers that come from outside the code under test: vector
 * files read from the UE_IOSTORE_TEST_DATA directory, and the b3sum command run through a shell.
 * Inputs are rebuilt from fixed formulas or seeded noise, so a mismatch can be reproduced from the
 * length in its message. The incremental BLAKE3 hasher is held to the one-shot function instead,
 * which the other tests tie to those references.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.hpp"
#include "ue_iostore/blake3.hpp"
#include "ue_iostore/city.hpp"

namespace ue_iostore {
namespace {

using testing::hex;

std::string data_file(const std::string& name) {
    return std::string(UE_IOSTORE_TEST_DATA) + "/" + name;
}

std::vector<std::uint8_t> blake3_input(std::size_t n) {
    std::vector<std::uint8_t> in(n);
    // The byte pattern is part of the vectors: it counts 0 to 250 and starts again, so index 251
    // holds 0. Any other fill would miss every expected hash except that of length 0.
    for (std::size_t i = 0; i < n; ++i)
        in[i] = static_cast<std::uint8_t>(i % 251);
    return in;
}

TEST(Blake3, MatchesPublishedVectors) {
    std::ifstream f(data_file("blake3_test_vectors.json"));
    ASSERT_TRUE(f) << "missing test vectors";
    const auto doc = nlohmann::json::parse(f);
    ASSERT_GE(doc["cases"].size(), 30u);
    for (const auto& c : doc["cases"]) {
        const std::size_t n = c["input_len"].get<std::size_t>();
        // The first 64 hex digits are the 32 bytes that blake3 returns; longer output in the file
        // is cut off.
        const std::string expected = c["hash"].get<std::string>().substr(0, 64);
        const auto input = blake3_input(n);
        EXPECT_EQ(hex(blake3(input)), expected) << "input length " << n;
    }
}

TEST(Blake3, PiecewiseUpdatesMatchOneShot) {
    // Lengths around block, chunk, eight-chunk and batch boundaries, fed in pieces of several
    // sizes, so every path of the hasher meets every other.
    const std::size_t lengths[] = {
        0, 1, 64, 65, 1024, 1025, 2048, 8191, 8192, 8193, 65536, 65537, 1024 * 64 * 2 + 5, 1000003};
    const std::size_t pieces[] = {1, 63, 64, 1000, 1024, 1025, 8192, 70000};
    for (std::size_t n : lengths) {
        const auto input = testing::noise(n, n);
        const auto whole = blake3(input);
        for (std::size_t piece : pieces) {
            // Single-byte feeding is skipped for the two longest inputs to keep the run short.
            if (piece == 1 && n > 70000) continue;
            Blake3Hasher h;
            // The last piece is clipped to what remains: length 65 in pieces of 64 gives updates
            // of 64 and 1. Length 0 makes no update, so finalize must also work on a fresh hasher.
            for (std::size_t off = 0; off < n; off += piece) {
                h.update(std::span(input).subspan(off, std::min(piece, n - off)));
            }
            EXPECT_EQ(hex(h.finalize()), hex(whole)) << "length " << n << " piece " << piece;
        }
    }
}

std::string b3sum_of(const std::filesystem::path& p) {
    const std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "";
    char buf[128] = {};
    std::string out;
    while (fgets(buf, sizeof buf, pipe) != nullptr)
        out += buf;
    pclose(pipe);
    // b3sum ends its line with a newline, which would spoil both the length check and the
    // comparison. A command that prints nothing leaves an empty string, which the caller's
    // 64-digit check catches.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(Blake3, AgreesWithB3sum) {
    testing::TempDir dir;
    const std::size_t sizes[] = {0, 3, 1024, 1025, 8 * 1024 * 9 + 77, 3 * 1024 * 1024 + 17};
    for (std::size_t n : sizes) {
        const auto data = testing::noise(n, 7 + n);
        const auto p = dir.write("in.bin", data);
        const std::string expected = b3sum_of(p);
        ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
        EXPECT_EQ(hex(blake3(data)), expected) << "size " << n;
    }
}

TEST(CityHash64, MatchesEveryVectorRow) {
    std::vector<std::uint8_t> data(1048576);
    {
        const std::uint64_t k0 = 0xc3a5c85c97cb3127ULL;
        std::uint64_t a = 9, b = 777;
        // Each byte depends on all earlier rounds through a and b, and the unsigned arithmetic
        // wraps modulo 2^64. The steps must keep this order, or the buffer no longer matches the
        // rows.
        for (std::size_t i = 0; i < data.size(); ++i) {
            a = a + b;
            b = b + a;
            a = (a ^ (a >> 41)) * k0;
            b = (b ^ (b >> 41)) * k0 + i;
            data[i] = static_cast<std::uint8_t>(b >> 37);
        }
    }
    std::ifstream f(data_file("cityhash64.txt"));
    ASSERT_TRUE(f) << "missing test vectors";
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::size_t offset = 0, length = 0;
        std::string expected;
        in >> offset >> length >> expected;
        // Checked before slicing, since subspan past the end is undefined.
        ASSERT_LE(offset + length, data.size());
        const std::uint64_t h = city_hash64(std::span(data).subspan(offset, length));
        char got[17];
        // Zero padding to 16 digits matters because the rows are compared as text; the 17th char
        // holds the terminator.
        std::snprintf(got, sizeof got, "%016llx", static_cast<unsigned long long>(h));
        EXPECT_EQ(got, expected) << "offset " << offset << " length " << length;
        ++rows;
    }
    // An exact count keeps a truncated vector file from passing unnoticed.
    EXPECT_EQ(rows, 300);
    EXPECT_EQ(city_hash64({}), 0x9AE16A3B2F90404FULL);
}

}  // namespace
}  // namespace ue_iostore
