// Throughput of the container layer. Every figure is bytes of chunk data per second:
//   ReadStored      every chunk of a stored container, read back from the page cache; each
//                   iteration also copies the data set once with memcpy into a buffer of its
//                   size (counter vs_memcpy: the copy's time over the read's)
//   ReadZlib        every chunk of a zlib container, read back from the page cache; each
//                   iteration also inflates the same blocks from memory with zlib's own
//                   `uncompress` (counter vs_uncompress: its time over the read's)
//   ZlibInflate     zlib's own inflate over the same blocks, from memory (the yardstick)
//   ReadPeakMemory  every chunk of a stored container read in a fresh child process (this
//                   executable started again), at a quarter of the data set and at all of it:
//                   counter peak_mib is the child's high-water mark of resident memory above
//                   that of a child that reads nothing, so it shows how reading grows with the
//                   container's size
//   Blake3          our BLAKE3 over one buffer
//   Pack            pack_container over the same chunks (BLAKE3 of each chunk plus the copy),
//                   its .ucas on fresh pages each time, as a one-off caller gets them
//   PackWarmAllocator  the same with the allocator keeping its memory between calls, so the
//                   kernel's first-touch zeroing of the .ucas pages is left out
//   Memcpy          one copy of the buffer
// The data set is 256 MiB, or 1 GiB with TALVORN_BENCH_FULL=1.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <time.h>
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
    fs::path stored_quarter;         // the first quarter of the chunks as a container of their own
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
        {
            const std::vector<PackChunk> quarter(
                chunks.begin(), chunks.begin() + std::ptrdiff_t(chunks.size() / 4));
            auto small = pack_container(template_toc(), 3, quarter);
            stored_quarter = dir / "quarter.utoc";
            write_file(stored_quarter, small->utoc);
            write_file(dir / "quarter.ucas", small->ucas);
        }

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

// The calling thread's CPU time in seconds (its system time included, so the kernel's copies
// out of the page cache count), so that waits for a core on a shared machine count against
// neither side of a ratio.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Reads every chunk of `c` per iteration, then runs `reference` over the same bytes, timed
// apart by the thread's CPU time; the counter `name` is the reference's time over the read's.
template <typename Reference>
void read_all(benchmark::State& state, const Container& c, std::size_t bytes, const char* name,
              Reference reference) {
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const double start = thread_seconds();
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
        const double read = thread_seconds() - start;
        ours += read;
        if (got != bytes) state.SkipWithError("short read");
        const double ref_start = thread_seconds();
        if (!reference()) {
            state.SkipWithError("reference failed");
            return;
        }
        theirs += thread_seconds() - ref_start;
        state.SetIterationTime(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    if (ours > 0) state.counters[name] = theirs / ours;
}

void ReadStored(benchmark::State& state) {
    const Fixture& f = fixture();
    Bytes to(f.data.size(), 1);
    read_all(state, f.stored, f.data.size(), "vs_memcpy", [&] {
        std::memcpy(to.data(), f.data.data(), f.data.size());
        benchmark::ClobberMemory();
        return true;
    });
}

void ReadZlib(benchmark::State& state) {
    const Fixture& f = fixture();
    Bytes out(kBlockSize);
    read_all(state, f.zlib, f.zlib_bytes, "vs_uncompress", [&] {
        for (const Bytes& z : f.zlib_blocks) {
            uLongf size = kBlockSize;
            if (uncompress(out.data(), &size, z.data(), z.size()) != Z_OK) return false;
            benchmark::DoNotOptimize(out.data());
        }
        return true;
    });
}

std::string self_exe() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The high-water mark of resident memory in KiB, from /proc/self/status.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The child: reads every chunk of the container (none for an empty path) and prints its peak.
int peak_child(const char* utoc) {
    if (*utoc != '\0') {
        auto c = open_container(utoc);
        if (!c) return 2;
        for (const ChunkEntry& e : c->chunks) {
            auto chunk = read_chunk(*c, e, std::nullopt, {});
            if (!chunk) return 3;
            benchmark::DoNotOptimize(chunk->data());
        }
    }
    std::printf("%ld\n", peak_kib());
    return 0;
}

// The peak of a child started on `utoc`, in KiB, or -1.
long child_peak_kib(const std::string& utoc) {
    std::string command = "'";
    command += self_exe();
    command += "' --peak-child '";
    command += utoc;
    command += "'";
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    long kib = -1;
    if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
    return pclose(p) == 0 ? kib : -1;
}

void ReadPeakMemory(benchmark::State& state) {
    const Fixture& f = fixture();
    const bool whole = state.range(0) == 1;
    const fs::path utoc = whole ? f.dir / "stored.utoc" : f.stored_quarter;
    long peak = 0;
    for (auto _ : state) {
        const long base = child_peak_kib("");
        const long read = child_peak_kib(utoc.string());
        if (base < 0 || read < 0) return state.SkipWithError("child failed");
        peak = std::max(peak, read - base);
    }
    const std::size_t bytes = whole ? f.data.size() : f.data.size() / 4;
    state.counters["container_mib"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["peak_mib"] = static_cast<double>(peak) / 1024.0;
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

BENCHMARK(ReadStored)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();
BENCHMARK(ReadZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();
BENCHMARK(ReadPeakMemory)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(ZlibInflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Blake3)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Pack)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PackWarmAllocator)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak-child") return peak_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
