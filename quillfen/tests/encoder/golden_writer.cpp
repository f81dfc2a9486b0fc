// Writes the golden streams and golden/golden.txt into the folder given as the argument.
// Run it only when the encoder's output is meant to change; the golden test then agrees again.
#include <cstdio>
#include <fstream>

#include <openssl/evp.h>

#include <quillfen/test_encoder/stream_writer.hpp>

#include "golden_cases.hpp"

namespace {

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <golden folder>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    std::ofstream list(dir + "/golden.txt");
    list << "# name decoded-size sha256-of-decoded-bytes (stream: <name>.bin)\n";
    for (const auto& g : quillfen::test_encoder::golden::golden_cases()) {
        auto stream = quillfen::test_encoder::encode_stream(g.data, g.options);
        if (!stream) {
            std::fprintf(stderr, "%s: %s\n", g.name.c_str(), stream.error().c_str());
            return 1;
        }
        std::ofstream bin(dir + "/" + g.name + ".bin", std::ios::binary);
        bin.write(reinterpret_cast<const char*>(stream->data()),
                  static_cast<std::streamsize>(stream->size()));
        list << g.name << ' ' << g.data.size() << ' ' << sha256_hex(g.data) << '\n';
        std::printf("%s: %zu -> %zu bytes\n", g.name.c_str(), g.data.size(), stream->size());
    }
    return 0;
}
