// Oodle decoder throughput on 256 KiB blocks written by the test encoder: memcpy as the
// reference, stored blocks, Kraken with each literal array type, Mermaid, Leviathan, LZNA,
// BitKnit, and the worst-case parses with the time per command and per byte.
//
// The Kraken-family cases also decode the same blocks with zstd (each 256 KiB block
// compressed on its own, as `zstd -b19 -B256K` does; level 3 for the worst cases) inside the
// same iterations, one block with each decoder in turn, so both see the same machine load.
// `vs_zstd` is zstd's decode time over ours: above 1 means faster than zstd. Times are the
// thread's CPU time, so that a machine shared with other work does not count the time this
// thread waited for a core against either decoder.
#include <quillfen/driver.hpp>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <time.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quillfen/test_encoder/corpus.hpp>
#include <quillfen/test_encoder/stream_writer.hpp>

namespace {

namespace enc = quillfen::test_encoder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t block_size = 256 * 1024;
constexpr int block_count = 4;  // distinct blocks, decoded in turn

// Each block is its own stream, as the containers store them.
struct Corpus {
    std::vector<Bytes> data;
    std::vector<Bytes> streams;
    enc::LzCounts counts;  // over all blocks
    std::size_t stream_bytes = 0;
    std::vector<Bytes> zstd_frames;  // the same blocks as zstd frames, when a level is asked
    int zstd_level = 0;
    std::string error;
};

using Generator = std::function<Bytes(std::size_t, std::uint64_t)>;

Corpus make_corpus(const Generator& gen, enc::StreamOptions o, int zstd_level) {
    Corpus c;
    c.zstd_level = zstd_level;
    o.lz.counts = &c.counts;
    o.whole_match_quanta = false;
    auto state = std::make_unique<quillfen::DecoderState>();
    for (int i = 0; i < block_count; ++i) {
        Bytes d = gen(block_size, 1000 + static_cast<std::uint64_t>(i));
        auto s = enc::encode_stream(d, o);
        if (!s) {
            c.error = "encode failed: " + s.error();
            return c;
        }
        Bytes out(block_size, 0);
        auto r = quillfen::decompress_stream(*state, *s, out);
        if (!r || out != d) {
            c.error = "the decoder does not reproduce the corpus";
            return c;
        }
        c.stream_bytes += s->size();
        if (zstd_level != 0) {
            Bytes frame(ZSTD_compressBound(d.size()));
            const std::size_t n =
                ZSTD_compress(frame.data(), frame.size(), d.data(), d.size(), zstd_level);
            if (ZSTD_isError(n)) {
                c.error = "zstd compression failed";
                return c;
            }
            frame.resize(n);
            c.zstd_frames.push_back(std::move(frame));
        }
        c.data.push_back(std::move(d));
        c.streams.push_back(std::move(*s));
    }
    return c;
}

// Corpora are built on first use and kept, so building is never timed.
const Corpus& corpus(const std::string& name, const Generator& gen, const enc::StreamOptions& o,
                     int zstd_level = 0) {
    static std::map<std::string, Corpus> built;
    auto it = built.find(name);
    if (it == built.end()) it = built.emplace(name, make_corpus(gen, o, zstd_level)).first;
    return it->second;
}

// The calling thread's CPU time in seconds.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void run_decoder(benchmark::State& st, const Corpus& c) {
    if (!c.error.empty()) {
        st.SkipWithError(c.error.c_str());
        return;
    }
    auto state = std::make_unique<quillfen::DecoderState>();
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> zstd(ZSTD_createDCtx(), ZSTD_freeDCtx);
    Bytes out(block_size, 0);
    std::size_t i = 0;
    double ours = 0, theirs = 0;  // seconds
    for (auto _ : st) {
        const double t0 = thread_seconds();
        auto r = quillfen::decompress_stream(*state, c.streams[i], out);
        if (!r) {
            st.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const double t1 = thread_seconds();
        const double mine = t1 - t0;
        ours += mine;
        if (!c.zstd_frames.empty()) {
            const Bytes& f = c.zstd_frames[i];
            const std::size_t n =
                ZSTD_decompressDCtx(zstd.get(), out.data(), out.size(), f.data(), f.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
            theirs += thread_seconds() - t1;
            if (n != block_size) {
                st.SkipWithError("zstd decode failed");
                break;
            }
        }
        st.SetIterationTime(mine);
        i = (i + 1) % c.streams.size();
    }
    const double iterations = static_cast<double>(st.iterations());
    st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(block_size));
    st.counters["ratio"] = static_cast<double>(c.stream_bytes) / (block_size * block_count);
    // Time per output byte, and per LZ command where the parse has commands.
    st.counters["per_byte"] = benchmark::Counter(
        iterations * block_size, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (c.counts.commands) {
        double per_block = static_cast<double>(c.counts.commands) / block_count;
        st.counters["per_command"] = benchmark::Counter(
            per_block * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    if (!c.zstd_frames.empty() && ours > 0 && theirs > 0) {
        st.counters["zstd_GBps"] = iterations * block_size / theirs / 1e9;
        st.counters["vs_zstd"] = theirs / ours;
        std::size_t frames = 0;
        for (const Bytes& f : c.zstd_frames)
            frames += f.size();
        st.counters["zstd_ratio"] = static_cast<double>(frames) / (block_size * block_count);
    }
}

enc::StreamOptions with_codec(enc::Codec codec) {
    enc::StreamOptions o;
    o.codec = codec;
    return o;
}

void BM_Memcpy(benchmark::State& st) {
    Bytes from = enc::text_like(block_size, 1), to(block_size);
    for (auto _ : st) {
        std::memcpy(to.data(), from.data(), block_size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(block_size));
}
BENCHMARK(BM_Memcpy);

void BM_Stored(benchmark::State& st) {
    auto o = with_codec(enc::Codec::Kraken);
    o.uncompressed_blocks = true;
    run_decoder(st, corpus("stored", enc::text_like, o));
}
BENCHMARK(BM_Stored)->UseManualTime();

void BM_KrakenLiterals(benchmark::State& st, enc::ArrayType type, const char* name) {
    auto o = with_codec(enc::Codec::Kraken);
    o.kraken.literals.type = type;
    // Run-length literals pay on runs (the 8 literals before a run's first match repeat).
    Generator gen =
        type == enc::ArrayType::Rle ? Generator(enc::byte_runs) : Generator(enc::text_like);
    run_decoder(st, corpus(std::string("kraken ") + name, gen, o, 19));
}
BENCHMARK_CAPTURE(BM_KrakenLiterals, Huffman, enc::ArrayType::Huffman, "huffman")->UseManualTime();
BENCHMARK_CAPTURE(BM_KrakenLiterals, Tans, enc::ArrayType::Tans, "tans")->UseManualTime();
BENCHMARK_CAPTURE(BM_KrakenLiterals, Raw, enc::ArrayType::Raw, "raw")->UseManualTime();
BENCHMARK_CAPTURE(BM_KrakenLiterals, Rle, enc::ArrayType::Rle, "rle")->UseManualTime();

// zstd_level 0: no reference (LZNA and BitKnit are measured on their own).
void BM_Codec(benchmark::State& st, enc::Codec codec, const char* name, int zstd_level) {
    run_decoder(st, corpus(name, enc::text_like, with_codec(codec), zstd_level));
}
BENCHMARK_CAPTURE(BM_Codec, Mermaid, enc::Codec::Mermaid, "mermaid", 19)->UseManualTime();
BENCHMARK_CAPTURE(BM_Codec, Leviathan, enc::Codec::Leviathan, "leviathan", 19)->UseManualTime();
BENCHMARK_CAPTURE(BM_Codec, Lzna, enc::Codec::Lzna, "lzna", 0)->UseManualTime();
BENCHMARK_CAPTURE(BM_Codec, Bitknit, enc::Codec::Bitknit, "bitknit", 0)->UseManualTime();

// Worst cases of the command loop: every byte a Huffman literal, 2-byte matches everywhere,
// one literal before every match.
void BM_WorstCase(benchmark::State& st, enc::Codec codec, enc::Pattern pattern, const char* name) {
    auto o = with_codec(codec);
    o.lz.pattern = pattern;
    o.kraken.chunk = enc::ChunkKind::Lz;
    o.kraken.literals.type = enc::ArrayType::Huffman;
    Generator gen = [pattern](std::size_t n, std::uint64_t seed) {
        return enc::worst_case(pattern, n, seed);
    };
    run_decoder(st, corpus(name, gen, o, 3));
}
BENCHMARK_CAPTURE(BM_WorstCase, KrakenAllLiteralsHuffman, enc::Codec::Kraken,
                  enc::Pattern::AllLiterals, "kraken all literals")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_WorstCase, KrakenLength2Matches, enc::Codec::Kraken,
                  enc::Pattern::Length2Matches, "kraken length 2")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_WorstCase, KrakenOneByteLiteralRuns, enc::Codec::Kraken,
                  enc::Pattern::SingleLiterals, "kraken single literals")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_WorstCase, MermaidLength2Matches, enc::Codec::Mermaid,
                  enc::Pattern::Length2Matches, "mermaid length 2")
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_WorstCase, LeviathanLength2Matches, enc::Codec::Leviathan,
                  enc::Pattern::Length2Matches, "leviathan length 2")
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
