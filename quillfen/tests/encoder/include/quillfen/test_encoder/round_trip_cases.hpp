#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <quillfen/test_encoder/options.hpp>

namespace quillfen::test_encoder {

// One stream to encode and decode again: its options and a generator of its data.
struct RoundTripCase {
    std::string name;
    StreamOptions options;
    std::function<std::vector<std::uint8_t>()> data;
};

// The round-trip cases shared by the encoder's own tests (which also check that together they
// reach every decoding path) and the decoder's round-trip tests: every codec at sizes around
// the chunk, quantum and block edges; every array type and table form in every stream of
// every Kraken-family codec; literal modes, offset scaling, command arrays, forced parse
// patterns, far matches, quantum kinds and header bits. Every case starts with a restart.
std::vector<RoundTripCase> round_trip_cases();

}  // namespace quillfen::test_encoder
