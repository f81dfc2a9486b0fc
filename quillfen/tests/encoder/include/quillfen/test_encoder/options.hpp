#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfen::test_encoder {

// The codec of a block, by its number in the block header.
enum class Codec : std::uint8_t {
    Lzna = 5,
    Kraken = 6,
    Mermaid = 10,
    Bitknit = 11,
    Leviathan = 12,
};

// Bytes of output per quantum: 0x4000 for the LZNA family, 0x40000 for the Kraken family.
std::size_t quantum_length(Codec codec);
bool is_lzna_family(Codec codec);

// How one entropy-coded array is stored.
enum class ArrayType : std::uint8_t {
    Auto,          // the smallest of raw, Huffman (three streams), tANS and run-length
    Raw,           // type 0
    Tans,          // type 1
    Huffman,       // type 2: three interleaved streams
    HuffmanSplit,  // type 4: two halves of three streams each
    Rle,           // type 3
    Concatenated,  // type 5, parts back to back
    Spliced,       // type 5, one spliced-array block for the single output
};

// The code-length description of a Huffman array.
enum class HuffmanTableForm : std::uint8_t {
    Auto,    // the shortest of the three
    Sparse,  // gamma form, sparse list of (symbol, length)
    Runs,    // gamma form, runs of present symbols with predicted lengths
    Rice,    // Rice form with symbol ranges
};

// The weight description of a tANS array.
enum class TansTableForm : std::uint8_t {
    Auto,      // explicit weights when there are at most nine symbols, else Rice
    Explicit,  // form 0 (at most nine symbols)
    Rice,      // form 1
};

// Options of one entropy-coded array. A coded type whose result is not smaller than the
// data (which the format cannot express) falls back to a raw array.
struct ArrayOptions {
    ArrayType type = ArrayType::Auto;
    HuffmanTableForm huffman_form = HuffmanTableForm::Auto;
    TansTableForm tans_form = TansTableForm::Auto;
    int tans_log = 11;         // table log of tANS arrays, 8 to 11
    bool long_header = false;  // the 3-byte raw or 5-byte coded header even when a short one fits
    // Run-length arrays: store the first bytes of the command buffer as a nested array
    // (of `part_type`) instead of reading the buffer in place.
    bool rle_coded_commands = false;
    int compound_parts = 2;  // concatenated arrays: number of parts, 2 to 127
    // Spliced blocks (compound type 5 and Leviathan's multi-array streams): number of
    // source arrays (0 to 63; 0 stores each output array whole) and the packed index form
    // (source number and length log in one byte; at most 15 sources).
    int spliced_sources = 2;
    bool spliced_packed = true;
    std::uint32_t spliced_piece = 0;  // largest run copied from a source; 0 picks a mix
    // Type of the arrays nested in run-length, compound and spliced arrays.
    ArrayType part_type = ArrayType::Raw;
    // Extra bits per code length in the Huffman run and Rice forms (0 to 3); -1 picks the
    // shortest description. Where a fixed count cannot be used the array falls back.
    int huffman_extra_bits = -1;
};

// What kind of chunk the Kraken-family quantum encoder writes.
enum class ChunkKind : std::uint8_t {
    Auto,         // the smallest of LZ, entropy-only and stored
    Lz,           // LZ chunk wherever one is possible
    EntropyOnly,  // the chunk as one entropy-coded array (`chunk_array`)
    Stored,       // raw chunk bytes
};

// Parse patterns, for corpora that exercise a decoder's worst cases.
enum class Pattern : std::uint8_t {
    Normal,          // greedy hash-chain parse
    AllLiterals,     // no matches at all
    Length2Matches,  // every match is cut to 2 bytes (the shortest the codec allows)
    SingleLiterals,  // every match is preceded by exactly one literal (1-byte literal runs)
};

// What the LZ parses written into a stream hold: LZ commands (literal run plus match) and
// their bytes. Counted where `LzOptions::counts` points (for benchmarks).
struct LzCounts {
    std::uint64_t commands = 0;
    std::uint64_t match_bytes = 0;
    std::uint64_t literals = 0;
};

struct LzOptions {
    Pattern pattern = Pattern::Normal;
    int chain_depth = 24;  // hash-chain candidates tried per position
    // Kraken family: allow matches nearer than 8 bytes where they do not overlap their
    // source and literals are raw (only reachable with offset scaling or Mermaid).
    bool short_distances = false;
    LzCounts* counts = nullptr;  // when set, the parses written into the stream add to it
};

// Kraken, Mermaid and Leviathan.
struct KrakenFamilyOptions {
    ChunkKind chunk = ChunkKind::Auto;
    // Leviathan's multi-array streams (literal modes 2 to 5, eight command arrays) are spliced
    // blocks shaped by `spliced_sources` and `spliced_packed`, their arrays coded with `type`.
    ArrayOptions literals;     // the literal array, or Leviathan's literal block
    ArrayOptions commands;     // the command array, or Leviathan's block of eight
    ArrayOptions offsets;      // packed offsets (Kraken, Leviathan) / near offsets (Mermaid)
    ArrayOptions lengths;      // packed lengths (Kraken, Leviathan)
    ArrayOptions chunk_array;  // entropy-only chunks
    // Kraken and Mermaid: 0 delta literals, 1 raw literals. Leviathan: the literal mode 0 to 5.
    int literal_mode = 1;
    // Kraken and Leviathan: 0 writes no scaling byte; 1 to 128 writes one.
    int offset_scaling = 0;
    int command_arrays = 1;           // Leviathan: 1 or 8
    bool coded_near_offsets = false;  // Mermaid: near offsets as high and low byte arrays
};

enum class RestartMode : std::uint8_t {
    FirstBlock,  // restart flag on the first block of the stream only
    EveryBlock,
    Never,
};

enum class QuantumKind : std::uint8_t {
    Auto,          // memset or whole match where possible, else compressed, else raw
    Compressed,    // codec quantum (LZNA family: raw quantum when it does not fit)
    Memset,        // requires one repeated byte
    Uncompressed,  // LZNA family only
    WholeMatch,    // LZNA family only; `distance` given, the data must agree with it
};

struct QuantumPlan {
    QuantumKind kind = QuantumKind::Auto;
    std::uint64_t distance = 0;
};

// The options record of `encode_stream`.
struct StreamOptions {
    Codec codec = Codec::Kraken;
    RestartMode restart = RestartMode::FirstBlock;
    bool use_checksums = false;
    bool uncompressed_blocks = false;  // every block raw behind the uncompressed flag
    bool memset_quanta = true;         // Auto: quanta of one repeated byte as memset quanta
    bool whole_match_quanta = true;    // Auto, LZNA family: quanta that repeat earlier output
    bool stray_header_bits = false;    // set the bits that compressed-quantum headers ignore
    std::vector<QuantumPlan> quanta;   // per quantum of the stream; missing entries are Auto
    LzOptions lz;
    KrakenFamilyOptions kraken;
};

}  // namespace quillfen::test_encoder
