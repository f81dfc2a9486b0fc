// Round trips through the product decoder: streams from the test encoder must decode to their
// data, on fresh and on reused decoder states; every strict prefix must fail; LZNA and BitKnit
// models carry across calls; the golden streams decode to the listed bytes.
#include <quillfen/driver.hpp>
#include <quillfen/entropy_array.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/entropy_array.hpp>
#include <quillfen/test_encoder/huffman_writer.hpp>
#include <quillfen/test_encoder/round_trip_cases.hpp>
#include <quillfen/test_encoder/stream_writer.hpp>

#include "check_decoder.hpp"

namespace {

namespace enc = quillfen::test_encoder;
using Bytes = std::vector<std::uint8_t>;

// Decodes into a zero-filled output of `size` bytes; nullopt when the decoder refuses.
std::optional<Bytes> decode(quillfen::DecoderState& state, const Bytes& stream, std::size_t size) {
    Bytes out(size, 0);
    auto r = quillfen::decompress_stream(state, std::span<const std::uint8_t>(stream),
                                         std::span<std::uint8_t>(out));
    if (!r) return std::nullopt;
    EXPECT_EQ(*r, size);
    return out;
}

::testing::AssertionResult same(const std::optional<Bytes>& got, const Bytes& want) {
    if (!got) return ::testing::AssertionFailure() << "decoder refused the stream";
    if (got->size() != want.size()) return ::testing::AssertionFailure() << "wrong size";
    auto diff = std::mismatch(got->begin(), got->end(), want.begin());
    if (diff.first != got->end())
        return ::testing::AssertionFailure()
               << "first difference at " << (diff.first - got->begin()) << " of " << want.size();
    return ::testing::AssertionSuccess();
}

Bytes encode(const Bytes& data, const enc::StreamOptions& o) {
    auto s = enc::encode_stream(data, o);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : Bytes{};
}

// The sweeps over every shared case run in shards, each a test of its own, so that ctest spreads
// them over the cores: shard k takes the cases k, k + shards, k + 2 shards, ...
constexpr int case_shards = 8;

class SharedCaseShard : public ::testing::TestWithParam<int> {
  protected:
    // The shared cases of this shard.
    static std::vector<enc::RoundTripCase> cases() {
        std::vector<enc::RoundTripCase> all = enc::round_trip_cases();
        std::vector<enc::RoundTripCase> mine;
        for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += case_shards)
            mine.push_back(std::move(all[i]));
        return mine;
    }
};

INSTANTIATE_TEST_SUITE_P(Shards, SharedCaseShard, ::testing::Range(0, case_shards));

// Every shared case decodes on a fresh state, and again on one state that has decoded the cases
// of its shard before it (stale scratch, temp and models must not matter after a restart).
TEST_P(SharedCaseShard, SharedCasesOnFreshAndReusedStates) {
    auto reused = std::make_unique<quillfen::DecoderState>();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Bytes data = c.data();
        Bytes stream = encode(data, c.options);
        auto fresh = std::make_unique<quillfen::DecoderState>();
        EXPECT_TRUE(same(decode(*fresh, stream, data.size()), data)) << "fresh state";
        EXPECT_TRUE(same(decode(*reused, stream, data.size()), data)) << "reused state";
    }
}

// Decoding after something else on the same state gives the same bytes.
// Repeats of patterns 8 to 15 bytes long, each run long enough for matches of several blocks
// from that near distance, with fresh random patterns so that no match comes from nearer than 8
// back: the matches must repeat the pattern as a forward byte copy does.
TEST(RoundTrip, LongMatchesFromEightToFifteenBack) {
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return std::uint8_t(seed >> 16);
    };
    Bytes data;
    while (data.size() < 0x30000) {
        for (std::size_t period = 8; period <= 15; ++period) {
            Bytes pattern(period);
            for (auto& b : pattern)
                b = next();
            const std::size_t run = period + 17 + next() % 90;
            for (std::size_t i = 0; i < run; ++i)
                data.push_back(pattern[i % period]);
        }
    }
    for (enc::Codec codec : {enc::Codec::Kraken, enc::Codec::Mermaid, enc::Codec::Leviathan}) {
        SCOPED_TRACE(static_cast<int>(codec));
        enc::StreamOptions o;
        o.codec = codec;
        quillfen::DecoderState state;
        EXPECT_TRUE(same(decode(state, encode(data, o), data.size()), data));
    }
}

TEST(RoundTrip, StaleScratchDoesNotMatter) {
    enc::StreamOptions heavy;
    heavy.codec = enc::Codec::Kraken;
    heavy.kraken.literals = {
        .type = enc::ArrayType::Spliced, .spliced_sources = 9, .part_type = enc::ArrayType::Rle};
    heavy.kraken.commands = {.type = enc::ArrayType::Rle,
                             .rle_coded_commands = true,
                             .part_type = enc::ArrayType::Huffman};
    Bytes noise = enc::mixed(0x80000, 1);
    Bytes noise_stream = encode(noise, heavy);
    for (enc::Codec codec : {enc::Codec::Kraken, enc::Codec::Mermaid, enc::Codec::Leviathan,
                             enc::Codec::Lzna, enc::Codec::Bitknit}) {
        SCOPED_TRACE(static_cast<int>(codec));
        enc::StreamOptions o;
        o.codec = codec;
        o.kraken.literal_mode = codec == enc::Codec::Leviathan ? 5 : 0;
        Bytes data = enc::records(0x30000, 2);
        Bytes stream = encode(data, o);
        auto state = std::make_unique<quillfen::DecoderState>();
        auto first = decode(*state, stream, data.size());
        EXPECT_TRUE(same(first, data));
        EXPECT_TRUE(same(decode(*state, noise_stream, noise.size()), noise));
        EXPECT_TRUE(same(decode(*state, stream, data.size()), data));
    }
}

// Small streams of every codec and stream layout, for the full prefix sweep.
std::vector<std::pair<std::string, enc::StreamOptions>> small_stream_options() {
    std::vector<std::pair<std::string, enc::StreamOptions>> v;
    for (enc::Codec codec : {enc::Codec::Kraken, enc::Codec::Mermaid, enc::Codec::Leviathan,
                             enc::Codec::Lzna, enc::Codec::Bitknit}) {
        enc::StreamOptions o;
        o.codec = codec;
        v.push_back({"default", o});
        if (enc::is_lzna_family(codec)) continue;
        for (enc::ArrayType t :
             {enc::ArrayType::Huffman, enc::ArrayType::HuffmanSplit, enc::ArrayType::Tans,
              enc::ArrayType::Rle, enc::ArrayType::Concatenated, enc::ArrayType::Spliced}) {
            enc::StreamOptions a = o;
            a.kraken.chunk = enc::ChunkKind::Lz;
            a.kraken.literals.type = t;
            a.kraken.literals.part_type = enc::ArrayType::Huffman;
            a.kraken.commands.type =
                t == enc::ArrayType::Rle ? enc::ArrayType::Tans : enc::ArrayType::Rle;
            v.push_back({"arrays " + std::to_string(static_cast<int>(t)), a});
            a.kraken.chunk = enc::ChunkKind::EntropyOnly;
            a.kraken.chunk_array = a.kraken.literals;
            v.push_back({"entropy-only " + std::to_string(static_cast<int>(t)), a});
        }
        enc::StreamOptions m = o;
        m.kraken.chunk = enc::ChunkKind::Lz;
        m.kraken.literal_mode = codec == enc::Codec::Leviathan ? 4 : 0;
        m.kraken.command_arrays = 8;
        m.kraken.offset_scaling = codec == enc::Codec::Mermaid ? 0 : 2;
        v.push_back({"modes", m});
    }
    return v;
}

// Every strict prefix of a valid stream fails: all prefixes of small streams of every codec
// and layout.
TEST(RoundTrip, EveryStrictPrefixOfSmallStreamsFails) {
    auto state = std::make_unique<quillfen::DecoderState>();
    std::size_t checked = 0;
    const Bytes datas[] = {enc::text_like(2500, 1), enc::byte_runs(3000, 2), enc::records(2000, 3),
                           enc::mixed(2500, 4)};
    for (const auto& [name, o] : small_stream_options())
        for (const Bytes& data : datas) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(o.codec) << " " << name);
            Bytes stream = encode(data, o);
            ASSERT_TRUE(same(decode(*state, stream, data.size()), data));
            for (std::size_t k = 0; k < stream.size(); ++k) {
                Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(k));
                EXPECT_FALSE(decode(*state, prefix, data.size()))
                    << "prefix " << k << " of " << stream.size();
                ++checked;
            }
        }
    EXPECT_GT(checked, 50000U);
}

// Sampled prefixes (the first and last 32 and 64 between) of the shared cases' streams of up to
// 64 KiB.
TEST_P(SharedCaseShard, SampledPrefixesOfSharedCasesFail) {
    auto state = std::make_unique<quillfen::DecoderState>();
    for (const auto& c : cases()) {
        Bytes data = c.data();
        if (data.empty() || data.size() > 0x50000) continue;
        Bytes stream = encode(data, c.options);
        std::size_t n = stream.size();
        if (n > 0x10000) continue;
        std::vector<std::size_t> cuts;
        for (std::size_t k = 0; k < n; ++k)
            if (k < 32 || k + 32 >= n || k % (n / 64 + 1) == 0) cuts.push_back(k);
        for (std::size_t k : cuts) {
            Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(k));
            EXPECT_FALSE(decode(*state, prefix, data.size()))
                << c.name << ": prefix " << k << " of " << n;
        }
        EXPECT_TRUE(same(decode(*state, stream, data.size()), data)) << c.name;
    }
}

// LZNA and BitKnit: streams with and without restart, models carried across calls, and a
// stream without restart refused by a fresh state.
TEST(RoundTrip, LznaFamilyModelsAcrossCalls) {
    Bytes first = enc::text_like(0x6000, 1);
    first.insert(first.end(), 300, 'z');  // ends on distance-1 matches, usable at the next start
    Bytes second = enc::text_like(0x9000, 2);
    Bytes third = enc::mixed(0x48000, 3);
    for (enc::Codec codec : {enc::Codec::Lzna, enc::Codec::Bitknit}) {
        SCOPED_TRACE(static_cast<int>(codec));
        enc::EncoderState es;
        enc::StreamOptions with_restart;
        with_restart.codec = codec;
        enc::StreamOptions no_restart = with_restart;
        no_restart.restart = enc::RestartMode::Never;
        auto s1 = enc::encode_stream(es, first, with_restart);
        auto s2 = enc::encode_stream(es, second, no_restart);
        auto s3 = enc::encode_stream(es, third, no_restart);
        ASSERT_TRUE(s1 && s2 && s3);
        EXPECT_LT(s2->size(), second.size() / 2);  // coded quanta, not raw ones

        auto state = std::make_unique<quillfen::DecoderState>();
        EXPECT_TRUE(same(decode(*state, *s1, first.size()), first));
        EXPECT_TRUE(same(decode(*state, *s2, second.size()), second));
        EXPECT_TRUE(same(decode(*state, *s3, third.size()), third));

        auto fresh = std::make_unique<quillfen::DecoderState>();
        EXPECT_FALSE(decode(*fresh, *s2, second.size()));

        // Restarting streams decode on a state left by other calls.
        enc::StreamOptions every = with_restart;
        every.restart = enc::RestartMode::EveryBlock;
        Bytes restarted = encode(third, every);
        EXPECT_TRUE(same(decode(*state, restarted, third.size()), third));
        EXPECT_TRUE(same(decode(*state, *s1, first.size()), first));
    }
}

std::string sha256_hex(const Bytes& data) {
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

TEST(RoundTrip, GoldenStreams) {
    std::ifstream list(QUILLFEN_GOLDEN_DIR "/golden.txt");
    ASSERT_TRUE(list);
    int streams = 0;
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name, sha;
        std::size_t size = 0;
        in >> name >> size >> sha;
        SCOPED_TRACE(name);
        std::ifstream f(QUILLFEN_GOLDEN_DIR "/" + name + ".bin", std::ios::binary);
        Bytes stream{std::istreambuf_iterator<char>(f), {}};
        auto state = std::make_unique<quillfen::DecoderState>();
        auto out = decode(*state, stream, size);
        ASSERT_TRUE(out);
        EXPECT_EQ(sha256_hex(*out), sha);
        ++streams;
    }
    EXPECT_GE(streams, 5);
}

// Streams with altered bytes decode as the plain check decoder decodes them: both accept or
// both refuse, and an accepted stream leaves the same bytes in an output that held other bytes
// before (so reads of bytes not yet written, and moves that write ahead of the cursor, show).
// The streams lean on the LZ command loops: near and far offsets, short distances, both
// literal modes, raw arrays so that altered bytes often still decode.
TEST(RoundTrip, AlteredStreamsDecodeAsTheCheckDecoderDecodesThem) {
    std::vector<std::pair<std::string, enc::StreamOptions>> kinds;
    for (enc::Codec codec : {enc::Codec::Kraken, enc::Codec::Mermaid, enc::Codec::Leviathan}) {
        for (int literal_mode : {0, 1}) {
            for (bool near : {false, true}) {
                enc::StreamOptions o;
                o.codec = codec;
                o.kraken.chunk = enc::ChunkKind::Lz;
                o.kraken.literal_mode = literal_mode;
                o.kraken.literals.type = enc::ArrayType::Raw;
                o.kraken.commands.type = enc::ArrayType::Raw;
                o.kraken.offsets.type = enc::ArrayType::Raw;
                o.kraken.lengths.type = enc::ArrayType::Raw;
                o.lz.short_distances = near;
                if (near && codec != enc::Codec::Mermaid) o.kraken.offset_scaling = 1;
                kinds.push_back({std::to_string(static_cast<int>(codec)) + " mode " +
                                     std::to_string(literal_mode) + (near ? " near" : ""),
                                 o});
            }
        }
    }
    std::uint64_t rng = 0x9E3779B97F4A7C15ull;
    const auto next = [&rng] {
        rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
        return rng;
    };
    int accepted = 0;
    for (const auto& [name, options] : kinds) {
        SCOPED_TRACE(name);
        const Bytes data = enc::mixed(0x3000, 7);
        const Bytes stream = encode(data, options);
        ASSERT_FALSE(stream.empty());
        for (int trial = 0; trial < 300; ++trial) {
            Bytes altered = stream;
            const int changes = 1 + int(next() % 3);
            for (int i = 0; i < changes; ++i) {
                // Past the block and quantum headers, where the command loops' inputs lie.
                const std::size_t at = 8 + next() % (altered.size() - 8);
                altered[at] =
                    std::uint8_t(next() % 4 == 0 ? next() : altered[at] ^ (1u << (next() % 8)));
            }
            Bytes before(data.size());
            for (auto& b : before)
                b = std::uint8_t(next());
            Bytes ours = before, theirs = before;
            auto state = std::make_unique<quillfen::DecoderState>();
            const bool a = bool(quillfen::decompress_stream(*state, altered, ours));
            enc::check::CheckState check;
            const bool b = enc::check::decompress(check, altered, theirs).has_value();
            ASSERT_EQ(a, b) << "trial " << trial;
            if (a) {
                ++accepted;
                ASSERT_TRUE(same(ours, theirs)) << "trial " << trial;
            }
        }
    }
    // Enough altered streams decode for the comparison to mean something.
    EXPECT_GT(accepted, 100);
}

}  // namespace

namespace {

// Huffman arrays whose code lengths are gamma-coded, as a sparse list or as runs with each count
// of extra bits, for codes of 2 to 256 symbols and arrays of a few to a few thousand bytes (so
// that some descriptions end in the array's last bytes), decode to their data; with bits of the
// description flipped, the product decoder accepts and refuses them as the check decoder does,
// with the same bytes.
TEST(RoundTrip, GammaCodedHuffmanLengthsDecodeAsTheCheckDecoderDecodesThem) {
    std::uint64_t rng = 0x2545F4914F6CDD1Dull;
    const auto next = [&rng] {
        rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
        return rng;
    };
    Bytes temp(quillfen::kWorkBufferSize);
    Bytes scratch(quillfen::kWorkBufferSize);
    Bytes padded(0x20000);
    const auto product = [&](const Bytes& array) -> std::optional<Bytes> {
        quillfen::QuantumContext ctx;
        ctx.input = array;
        ctx.temp = temp;
        ctx.scratch = scratch;
        auto r = quillfen::read_entropy_array(ctx, {quillfen::BufferKind::Temp, 0}, 0, array.size(),
                                              quillfen::kUnbounded, 0);
        if (!r) return std::nullopt;
        EXPECT_EQ(r->consumed, array.size());
        return Bytes(temp.begin(), temp.begin() + std::ptrdiff_t(r->decoded));
    };
    int accepted = 0;
    for (unsigned symbols : {2u, 3u, 7u, 40u, 255u, 256u}) {
        std::array<std::uint64_t, 256> counts{};
        for (unsigned i = 0; i < symbols; ++i)
            counts[(i * 97 + 11) % 256] = 1 + (i * i) % 23;
        const enc::CodeLengths lengths = enc::huffman_code_lengths(counts);
        Bytes present;
        for (unsigned v = 0; v < 256; ++v)
            if (lengths[v] != 0) present.push_back(std::uint8_t(v));
        for (std::size_t n : {2, 11, 300, 1200}) {
            Bytes data(n);
            for (auto& b : data)
                b = present[next() % present.size()];
            for (int extra : {-2, 0, 1, 2, 3}) {
                const auto form =
                    extra == -2 ? enc::HuffmanTableForm::Sparse : enc::HuffmanTableForm::Runs;
                auto payload = enc::huffman_payload_with_lengths(data, false, form, lengths,
                                                                 extra < 0 ? -1 : extra);
                if (!payload || payload->size() >= n) continue;
                SCOPED_TRACE(::testing::Message()
                             << symbols << " symbols, " << n << " bytes, " << extra);
                Bytes array;
                enc::put_array_header(array, 2, payload->size(), n, true);
                const std::size_t description = array.size();
                array.insert(array.end(), payload->begin(), payload->end());
                auto plain = product(array);
                ASSERT_TRUE(plain);
                EXPECT_EQ(*plain, data);
                for (int trial = 0; trial < 25; ++trial) {
                    Bytes altered = array;
                    const std::size_t span = std::min<std::size_t>(payload->size(), 48);
                    for (int k = 0; k < 1 + int(next() % 2); ++k) {
                        const std::size_t at = description + next() % span;
                        altered[at] ^= std::uint8_t(1u << (next() % 8));
                    }
                    // The check decoder may read on past streams that cross before it refuses
                    // them (as far as a stream size reaches); it gets a copy with room behind.
                    std::copy(altered.begin(), altered.end(), padded.begin());
                    auto want = enc::check::decode_array(
                        std::span<const std::uint8_t>(padded.data(), altered.size()), 4096);
                    auto got = product(altered);
                    ASSERT_EQ(got.has_value(), want.has_value()) << trial;
                    if (got) {
                        ++accepted;
                        EXPECT_EQ(*got, want->bytes) << trial;
                    }
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
