#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <quillfen/test_encoder/options.hpp>

// Deterministic test data for the encoder's tests, the round-trip tests and the benchmarks.
namespace quillfen::test_encoder {

// Uniform random bytes (incompressible).
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed);
// Bytes from a small alphabet with a skewed distribution and few repeats: entropy coding
// helps, LZ hardly does.
std::vector<std::uint8_t> skewed_bytes(std::size_t n, std::uint64_t seed);
// Words of a small vocabulary with spaces and punctuation: many matches of all lengths and
// distances, recent distances reused.
std::vector<std::uint8_t> text_like(std::size_t n, std::uint64_t seed);
// Runs of repeated bytes of varied lengths between short random stretches.
std::vector<std::uint8_t> byte_runs(std::size_t n, std::uint64_t seed);
// Fixed-size records whose fields change by small steps: delta literals pay.
std::vector<std::uint8_t> records(std::size_t n, std::uint64_t seed);
// A mix of all of the above in blocks of a few KiB.
std::vector<std::uint8_t> mixed(std::size_t n, std::uint64_t seed);

// Data on which the parse `pattern` gives its worst case: all literals (skewed bytes),
// 2-byte matches everywhere, or one literal before every match.
std::vector<std::uint8_t> worst_case(Pattern pattern, std::size_t n, std::uint64_t seed);

}  // namespace quillfen::test_encoder
