// Slimming a 1 GiB synthetic dump shaped like the game's full-memory dumps: a memory64 block
// holds nearly every byte, 64 thread stacks of 1 MiB lie inside it, 200 modules carry paths with
// a user folder, and the stacks hold such paths in 8-bit and UTF-16 text. Every figure is bytes
// of dump per second:
//   SlimSynthetic  read + plan + write, the dump generated on the fly into a null sink
//   CopySynthetic  the same source copied in 1 MiB pieces into the null sink (the yardstick)
//   SlimFile       read + plan + write from the dump as a file in the page cache
//   CopyFile       the same file read in 1 MiB pieces into the null sink (the yardstick)
// Counters: plan_ms (reading and planning per run) and peak_rss_mib (the process's high-water
// mark of resident memory, which must stay under 64 MiB: the dump is never held whole).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "dump_writer.hpp"
#include "talvorn/minidump/file_source.hpp"
#include "talvorn/minidump/minidump.hpp"
#include "talvorn/minidump/slim.hpp"

namespace {

using namespace talvorn::minidump;
using test::Bytes;
using test::DumpWriter;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t dump_bytes = 1024 * MiB;
constexpr int stack_count = 64;

// One MiB of stack-like bytes: mostly noise, with a user path every 4 KiB, in 8-bit and UTF-16.
Bytes stack_pattern() {
    Bytes out(MiB);
    std::mt19937_64 random(201);
    for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(out.data() + i, &v, 8);
    }
    const Bytes narrow = test::ascii("C:\\Users\\Player\\AppData\\Local\\Duvivorar\\Saved");
    const Bytes wide = test::utf16le(u"C:\\Users\\Player\\Documents\\My Games");
    for (std::size_t at = 100; at + 128 < out.size(); at += 4096) {
        const Bytes& text = (at / 4096) % 2 ? wide : narrow;
        std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        out[at + text.size()] = 0;
    }
    return out;
}

// The dump: a head (header, directory, lists, module names) then the memory64 block, whose every
// MiB is the stack pattern. Built from a small head, so the dump costs no memory.
class SyntheticDump final : public ByteSource {
  public:
    SyntheticDump() : pattern_(stack_pattern()) {
        DumpWriter w(5);
        std::vector<test::Module> modules;
        for (int i = 0; i < 200; ++i) {
            const std::string name =
                "C:\\Users\\Player\\AppData\\Local\\Duvivorar\\Binaries\\Win64\\"
                "module_" +
                std::to_string(i) + ".dll";
            modules.push_back({0x7FF0'0000'0000 + 0x10'0000 * std::uint64_t(i), 0x10'0000,
                               std::u16string(name.begin(), name.end())});
        }
        w.module_list(0, modules);
        w.stream(1, 7, Bytes(56, 0x11));
        w.exception(2, 0xC0000005, 0x7FF0'0000'1234);

        const std::uint32_t threads_rva = w.append_zeros(4 + 48 * stack_count);
        const std::uint32_t memory64_rva = w.append_zeros(16 + 16 * 1024);
        // The block starts at the next MiB; its ranges fill the dump to 1 GiB.
        base_ = MiB;
        const std::uint64_t ranges = (dump_bytes - base_) / MiB;
        w.put_u64(memory64_rva, ranges);
        w.put_u64(memory64_rva + 8, base_);
        for (std::uint64_t i = 0; i < ranges; ++i) {
            w.put_u64(memory64_rva + 16 + 16 * i, 0x10'0000'0000 + i * MiB);
            w.put_u64(memory64_rva + 24 + 16 * i, MiB);
        }
        w.set_entry(3, 9, static_cast<std::uint32_t>(16 + 16 * ranges), memory64_rva);

        w.put_u32(threads_rva, stack_count);
        for (int t = 0; t < stack_count; ++t) {
            const std::uint64_t range = 5 + 15 * std::uint64_t(t);
            const std::size_t at = threads_rva + 4 + 48 * std::size_t(t);
            w.put_u64(at + 24, 0x10'0000'0000 + range * MiB);
            w.put_u32(at + 32, MiB);
            w.put_u32(at + 36, static_cast<std::uint32_t>(base_ + range * MiB));
        }
        w.set_entry(4, 3, 4 + 48 * stack_count, threads_rva);
        head_ = w.bytes();
        head_.resize(base_, 0);
    }

    tl::expected<std::uint64_t, MinidumpError> size() override { return dump_bytes; }

    tl::expected<std::size_t, MinidumpError> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override {
        if (offset >= dump_bytes) return 0;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), dump_bytes - offset));
        std::size_t done = 0;
        while (done < n) {
            const std::uint64_t at = offset + done;
            std::size_t piece;
            if (at < base_) {
                piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, base_ - at));
                std::memcpy(out.data() + done, head_.data() + at, piece);
            } else {
                const std::uint64_t in = (at - base_) % MiB;
                piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, MiB - in));
                std::memcpy(out.data() + done, pattern_.data() + in, piece);
            }
            done += piece;
        }
        return n;
    }

  private:
    Bytes pattern_;
    Bytes head_;
    std::uint64_t base_ = 0;
};

class NullSink final : public ByteSink {
  public:
    tl::expected<void, MinidumpError> write(std::span<const std::uint8_t> bytes) override {
        benchmark::DoNotOptimize(bytes.data());
        written += bytes.size();
        return {};
    }
    std::uint64_t written = 0;
};

// The folder name after "\Users\" as '_', as the crash bundle's scrub does.
std::string scrub(std::string_view name) {
    std::string out(name);
    const auto at = out.find("\\Users\\");
    if (at == std::string::npos) return out;
    for (std::size_t i = at + 7; i < out.size() && out[i] != '\\'; ++i)
        out[i] = '_';
    return out;
}

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

void slim(benchmark::State& state, ByteSource& source) {
    double plan_seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto info = parse_minidump_streams(source);
        if (!info) return state.SkipWithError(info.error().text.c_str());
        auto plan = slim_minidump(source, *info, scrub);
        if (!plan) return state.SkipWithError(plan.error().text.c_str());
        plan_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        NullSink sink;
        if (auto w = write_slim_minidump(source, sink, *plan); !w) {
            return state.SkipWithError(w.error().text.c_str());
        }
        if (sink.written != dump_bytes) return state.SkipWithError("short copy");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump_bytes));
    state.counters["plan_ms"] = 1000 * plan_seconds / static_cast<double>(state.iterations());
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void copy(benchmark::State& state, ByteSource& source) {
    Bytes buffer(MiB);
    for (auto _ : state) {
        NullSink sink;
        for (std::uint64_t c = 0;;) {
            auto got = source.read_at(c, buffer);
            if (!got) return state.SkipWithError(got.error().text.c_str());
            if (*got == 0) break;
            static_cast<void>(sink.write(std::span(buffer).first(*got)));
            c += *got;
        }
        if (sink.written != dump_bytes) return state.SkipWithError("short copy");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump_bytes));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

SyntheticDump& synthetic() {
    static SyntheticDump dump;
    return dump;
}

// The synthetic dump written once to a temporary file, removed at exit.
struct DumpFile {
    fs::path path;
    DumpFile() {
        path = fs::temp_directory_path() /
               ("minidump_bench_" + std::to_string(std::random_device{}()) + ".dmp");
        std::ofstream out(path, std::ios::binary);
        Bytes buffer(MiB);
        for (std::uint64_t c = 0; c < dump_bytes; c += MiB) {
            static_cast<void>(synthetic().read_at(c, buffer));
            out.write(reinterpret_cast<const char*>(buffer.data()), MiB);
        }
    }
    ~DumpFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

FileSource& file() {
    static DumpFile dump;
    static FileSource source = *FileSource::open(dump.path);
    return source;
}

void SlimSynthetic(benchmark::State& state) {
    slim(state, synthetic());
}
void CopySynthetic(benchmark::State& state) {
    copy(state, synthetic());
}
void SlimFile(benchmark::State& state) {
    slim(state, file());
}
void CopyFile(benchmark::State& state) {
    copy(state, file());
}

}  // namespace

BENCHMARK(SlimSynthetic)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(CopySynthetic)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SlimFile)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(CopyFile)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
