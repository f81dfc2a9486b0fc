// Throughput of the container layer. Every figure is bytes of chunk data per second:
//   ReadStored      every chunk of a stored container, read back from the page cache
//   ReadZlib        every chunk of a zlib container, read back from the page cache
//   ZlibInflate     zlib's own inflate over the same blocks, from memory (the yardstick)
//   Blake3          our BLAKE3 over one buffer
//   Pack            pack_container over the same chunks (BLAKE3 of each chunk plus the copy),
//                   its .ucas on fresh pages each time, as a one-off caller gets them
//   PackWarmAllocator  the same with the allocator keeping its memory between calls, so the
//                   kernel's first-touch zeroing of the .ucas pages is left out
//   Memcpy          one copy of the buffer
// The data set is 256 MiB, or 1 GiB with TALVORN_BENCH_FULL=1.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ue_iostore/lib.hpp"

namespace {

using namespace ue_iostore;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBlockSize = 64 * 1024;
constexpr std::size_t kChunkSize = 1024 * 1024;

std::size_t data_set_bytes() {
    const char* full = std::getenv("TALVORN_BENCH_FULL");
    return (full != nullptr && std::string(full) == "1") ? (std::size_t{1} << 30)
                                                         : (std::size_t{256} << 20);
}

Bytes noise(std::size_t n, std::uint64_t seed) {
    Bytes out(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    return out;
}

// Text-like bytes that zlib shrinks about threefold.
Bytes wordy(std::size_t n, std::uint64_t seed) {
    static const char* words[] = {"Duvivorar ", "scenario ", "package ", "export ",   "Content/",
                                  "Maps/",      "uasset ",   "0x1F ",    "TALVORN ",  "row ",
                                  "campaign ",  "level ",    "name ",    "property ", "struct "};
    Bytes out;
    out.reserve(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const char* w = words[x % 15];
        out.insert(out.end(), w, w + std::strlen(w));
        if ((x >> 20) % 7 == 0) out.push_back(static_cast<std::uint8_t>(x >> 40));
    }
    out.resize(n);
    return out;
}

Toc template_toc() {
    Bytes b(144, 0);
    std::memcpy(b.data(), TOC_MAGIC.data(), TOC_MAGIC.size());
    b[16] = 8;
    b[20] = 144;
    b[32] = 12;
    b[40] = 32;
    for (int i = 0; i < 4; ++i)
        b[44 + i] = static_cast<std::uint8_t>(kBlockSize >> (8 * i));
    return *parse_toc(b);
}

void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct Fixture {
    fs::path dir;
    Bytes data;  // the whole data set, cut into chunks of kChunkSize
    std::vector<PackChunk> chunks;
    Container stored;
    Container zlib;
    std::vector<Bytes> zlib_blocks;  // compressed blocks of the zlib container, in order
    std::size_t zlib_bytes = 0;      // uncompressed bytes of the zlib container

    Fixture() {
        dir = fs::temp_directory_path() / ("ue_iostore_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::size_t total = data_set_bytes();
        data = noise(total, 1);
        for (std::size_t off = 0, k = 0; off < total; off += kChunkSize, ++k) {
            chunks.push_back({Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                    data.begin() + static_cast<std::ptrdiff_t>(off + kChunkSize)),
                              "", ChunkId{k + 1, 0, 0, 1}});
        }
        auto packed = pack_container(template_toc(), 1, chunks);
        write_file(dir / "stored.utoc", packed->utoc);
        write_file(dir / "stored.ucas", packed->ucas);
        stored = *open_container(dir / "stored.utoc");

        // A quarter of the data set as zlib blocks; the TOC is the packed one re-pointed.
        const Bytes text = wordy(total / 4, 2);
        std::vector<PackChunk> zchunks;
        for (std::size_t off = 0, k = 0; off < text.size(); off += kChunkSize, ++k) {
            zchunks.push_back({Bytes(text.begin() + static_cast<std::ptrdiff_t>(off),
                                     text.begin() + static_cast<std::ptrdiff_t>(off + kChunkSize)),
                               "", ChunkId{k + 1, 0, 0, 1}});
        }
        Toc toc = *parse_toc(pack_container(template_toc(), 2, zchunks)->utoc);
        toc.method_names = {"Zlib"};
        Bytes ucas;
        for (std::size_t i = 0; i < toc.blocks.size(); ++i) {
            CompressionBlock& blk = toc.blocks[i];
            uLongf size = compressBound(kBlockSize);
            Bytes z(size);
            compress2(z.data(), &size, text.data() + i * kBlockSize, kBlockSize, 6);
            z.resize(size);
            blk.offset = ucas.size();
            blk.compressed_size = static_cast<std::uint32_t>(size);
            blk.method = 1;
            ucas.insert(ucas.end(), z.begin(), z.end());
            ucas.resize((ucas.size() + 15) & ~std::size_t{15});
            zlib_blocks.push_back(std::move(z));
        }
        zlib_bytes = text.size();
        write_file(dir / "zlib.utoc", serialize_toc(toc));
        write_file(dir / "zlib.ucas", ucas);
        zlib = *open_container(dir / "zlib.utoc");
    }

    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void read_all(benchmark::State& state, const Container& c, std::size_t bytes) {
    for (auto _ : state) {
        std::size_t got = 0;
        for (const ChunkEntry& e : c.chunks) {
            auto chunk = read_chunk(c, e, std::nullopt, {});
            if (!chunk) {
                state.SkipWithError(to_string(chunk.error()).c_str());
                return;
            }
            got += chunk->size();
            benchmark::DoNotOptimize(chunk->data());
        }
        if (got != bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ReadStored(benchmark::State& state) {
    read_all(state, fixture().stored, fixture().data.size());
}

void ReadZlib(benchmark::State& state) {
    read_all(state, fixture().zlib, fixture().zlib_bytes);
}

void ZlibInflate(benchmark::State& state) {
    const Fixture& f = fixture();
    Bytes out(kBlockSize);
    for (auto _ : state) {
        for (const Bytes& z : f.zlib_blocks) {
            uLongf size = kBlockSize;
            if (uncompress(out.data(), &size, z.data(), z.size()) != Z_OK) {
                state.SkipWithError("inflate failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.zlib_bytes));
}

void Blake3(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto digest = blake3(f.data);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.data.size()));
}

void Pack(benchmark::State& state) {
    const Fixture& f = fixture();
    const Toc t = template_toc();
    for (auto _ : state) {
        auto packed = pack_container(t, 1, f.chunks);
        benchmark::DoNotOptimize(packed->ucas.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.data.size()));
}

void PackWarmAllocator(benchmark::State& state) {
    // From here on, every block comes from the heap and freed memory stays with the process.
    if (mallopt(M_MMAP_MAX, 0) != 1 || mallopt(M_TRIM_THRESHOLD, 0x7FFFFFFF) != 1) {
        state.SkipWithError("mallopt refused");
        return;
    }
    Pack(state);
}

void Memcpy(benchmark::State& state) {
    const Fixture& f = fixture();
    Bytes out(f.data.size(), 1);
    for (auto _ : state) {
        std::memcpy(out.data(), f.data.data(), f.data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.data.size()));
}

BENCHMARK(ReadStored)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ReadZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ZlibInflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Blake3)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Pack)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PackWarmAllocator)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
