/*
 * Checks the SHA-256 and SHA-1 helpers and the Base64 pair against known values. The digest of one
 * 20,000-byte pattern is the common reference: feeding it in pieces and reading it from a file
 * must both arrive at it. The Base64 tests go both ways, first through round trips and then
 * through texts the decoder has to refuse.
 */
#include "talvorn/common/hashing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/encoding/base64.hpp"

namespace talvorn {
namespace {

// 20,000 bytes: two full 8 KiB pieces and a short one, with no repeating 8 KiB window.
std::string multi_piece_bytes() {
    std::string bytes(20000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + 3) % 256);
    return bytes;
}
// Belongs to the exact bytes of multi_piece_bytes; a change to that pattern or its length needs a
// new digest here.
constexpr const char* multi_piece_sha256 =
    "576358d0914fe2133920b1c1f46867d49959124d425af9434f431548791cca79";

TEST(Hashing, KnownDigests) {
    EXPECT_EQ(sha256_hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1_hex(std::string_view("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex(std::string_view("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // An array of exactly three bytes, without the terminator a string literal would add to the
    // span.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(abc)), sha256_hex(std::string_view("abc")));
    EXPECT_EQ(sha1_hex(std::span<const std::uint8_t>(abc)), sha1_hex(std::string_view("abc")));
}

TEST(Hashing, IncrementalMatchesOneShotWhateverThePieces) {
    const std::string bytes = multi_piece_bytes();
    // SHA-256 works on 64-byte blocks, so 63, 64 and 65 put the piece edges just before, on and
    // just after a block edge. The last piece is usually short: with 65 it holds 20,000 - 307 × 65
    // = 45 bytes, cut to size by substr.
    for (std::size_t piece : {1u, 63u, 64u, 65u, 8192u, 20000u}) {
        Sha256 hasher;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            hasher.update(std::string_view(bytes).substr(at, piece));
        }
        EXPECT_EQ(hasher.finish_hex(), multi_piece_sha256) << piece;
        // Finishing starts the hasher over.
        hasher.update(std::string_view("abc"));
        // This is the digest of "abc" alone, which any state kept from the 20,000 bytes would
        // change.
        EXPECT_EQ(hasher.finish_hex(),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

TEST(Hashing, FileDigestOrItsIoError) {
    testing::TempDir dir;
    testing::write_file(dir / "multi.bin", multi_piece_bytes());
    testing::write_file(dir / "empty.bin", "");
    EXPECT_EQ(sha256_file(dir / "multi.bin"), multi_piece_sha256);
    EXPECT_EQ(sha256_file(dir / "empty.bin"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto missing = sha256_file(dir / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // Linux lets a folder be opened for reading and fails at the read, so the read's own error has
    // to come back instead of the digest of an empty file.
    auto folder = sha256_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    for (auto [bytes, text] :
         {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(std::string_view(bytes)), text);
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    }
    // Every byte value, through both alphabet ends ("+" and "/").
    std::string all;
    // 256 bytes are 85 groups of three and one byte over, so the text also ends in padding. Byte 0
    // comes first, which would cut the data short if it were handled as a C string.
    for (int i = 0; i < 256; ++i)
        all.push_back(char(i));
    const std::string text = base64_encode(all);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), all);
}

TEST(Base64, StrictDecoderRefusesEverythingElse) {
    // Exactly one text is accepted for given bytes. In "Zg==" the g stands for 100000, whose last
    // four bits are unused and zero; the h in "Zh==" is 100001, so a lenient decoder would read
    // both as "f".
    for (const char* text : {
             "Zg",        // padding missing
             "Zg=",       // padding short
             "Zm9vYg",    // padding missing after a full group
             "Zg==Zg==",  // padding inside the text
             "Z===",      // too much padding
             "Zm=v",      // padding before a character
             "Zm9v\n",    // line break
             "Zm 9v",     // blank
             "Zm9v-_==",  // URL-safe alphabet
             "Zh==",      // bits left over under the padding are not zero
             "Zm9=",      // likewise, one padding character
             "=AAA",      // padding at the start
         }) {
        EXPECT_FALSE(base64_decode(text)) << text;
    }
}

}  // namespace
}  // namespace talvorn
