/*
 * Re-encodes each golden case and compares the result byte for byte with its committed .bin file,
 * then decodes that file and checks it against the size and SHA-256 listed in golden.txt. The list
 * is loaded first, into a map keyed by case name. A failed ASSERT ends the whole test, so later
 * cases go unchecked.
 */
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <openssl/evp.h>

#include "golden_cases.hpp"
#include "test_support.hpp"

namespace quillfen::test_encoder {
namespace {

using testing::Bytes;

std::string sha256_hex(const Bytes& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        // Two digits and the terminator; the zero padding turns 10 into 0a, keeping the digest at
        // 64 characters.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives empty Bytes, which surfaces later as a stream mismatch.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The committed golden streams are what the encoder writes today, and golden.txt describes
// what they decode to.
TEST(Golden, CommittedStreamsMatchTheEncoder) {
    std::ifstream list(QUILLFEN_GOLDEN_DIR "/golden.txt");
    ASSERT_TRUE(list) << "golden.txt missing";
    std::map<std::string, std::pair<std::size_t, std::string>> listed;
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name, sha;
        std::size_t size;
        in >> name >> size >> sha;
        listed[name] = {size, sha};
    }
    auto cases = golden::golden_cases();
    // Catches listed names that have no case, which the loop below would not visit.
    EXPECT_EQ(listed.size(), cases.size());
    for (const auto& g : cases) {
        SCOPED_TRACE(g.name);
        Bytes file = read_file(QUILLFEN_GOLDEN_DIR "/" + g.name + ".bin");
        auto stream = encode_stream(g.data, g.options);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(file == *stream) << "regenerate with quillfen_golden_writer";
        // Must precede the lookups, since operator[] would insert an empty entry for an unlisted
        // name.
        ASSERT_TRUE(listed.count(g.name));
        EXPECT_EQ(listed[g.name].first, g.data.size());
        EXPECT_EQ(listed[g.name].second, sha256_hex(g.data));
        // Decodes the committed bytes, not the fresh stream, even after a mismatch above.
        auto decoded = testing::check_decode(file, g.data.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(sha256_hex(*decoded), listed[g.name].second);
    }
}

}  // namespace
}  // namespace quillfen::test_encoder
