#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/options.hpp>

// The committed golden streams (golden/*.bin): their names, how they were made, and the data
// they decode to. golden/golden.txt lists each name with its decoded size and the SHA-256 of
// the decoded bytes; the decoder's tests use both files without the encoder.
namespace quillfen::test_encoder::golden {

struct GoldenCase {
    std::string name;
    StreamOptions options;
    std::vector<std::uint8_t> data;
};

inline std::vector<GoldenCase> golden_cases() {
    std::vector<GoldenCase> v;
    auto codec = [](Codec c) {
        StreamOptions o;
        o.codec = c;
        return o;
    };
    {
        StreamOptions o = codec(Codec::Kraken);
        o.kraken.literals.type = ArrayType::Huffman;
        v.push_back({"kraken_huffman", o, text_like(0x6000, 1)});
    }
    {
        StreamOptions o = codec(Codec::Kraken);
        o.kraken.literal_mode = 0;
        o.kraken.literals.type = ArrayType::Tans;
        o.kraken.commands.type = ArrayType::Rle;
        o.kraken.offset_scaling = 3;
        auto d = records(0x3000, 2);
        auto t = byte_runs(0x3000, 3);
        d.insert(d.end(), t.begin(), t.end());
        v.push_back({"kraken_tans_rle_scaled", o, d});
    }
    {
        // Two blocks: a memset quantum, then a raw block of incompressible bytes.
        StreamOptions o = codec(Codec::Kraken);
        std::vector<std::uint8_t> d(0x40000, 0xA5);
        auto r = random_bytes(0x2000, 4);
        d.insert(d.end(), r.begin(), r.end());
        v.push_back({"kraken_memset_and_raw", o, d});
    }
    {
        StreamOptions o = codec(Codec::Mermaid);
        o.kraken.literal_mode = 0;
        v.push_back({"mermaid_mixed", o, mixed(0xA000, 5)});
    }
    {
        StreamOptions o = codec(Codec::Leviathan);
        o.kraken.literal_mode = 3;
        o.kraken.command_arrays = 8;
        o.kraken.literals.type = ArrayType::Huffman;
        v.push_back({"leviathan_position4_eight_commands", o, text_like(0x8000, 6)});
    }
    {
        StreamOptions o = codec(Codec::Lzna);
        auto d = text_like(0x5000, 7);
        d.resize(0x9000, 0);
        v.push_back({"lzna_text", o, d});
    }
    {
        StreamOptions o = codec(Codec::Bitknit);
        v.push_back({"bitknit_mixed", o, mixed(0x6000, 8)});
    }
    return v;
}

}  // namespace quillfen::test_encoder::golden
