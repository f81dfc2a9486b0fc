// Costs of the runtime install from a loopback release server (stored and deflated members),
// against the plain work it is measured by (OpenSSL's SHA-256 over the same bytes; inflating and
// hashing the same archive), its peak memory, and the warm verification of an installed runtime.
//
// Peak memory is taken in a child process that runs only the install (this executable started
// again with --rss-child), so the fake server's copies of the archive are not counted.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "talvorn/common/body_reader.hpp"

#include "support/fake_release_server.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/runtime_install.hpp"
#include "talvorn/game/runtime_verify.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorn;
using namespace talvorn::game;

constexpr std::size_t runtime_files = 2000;
constexpr std::size_t runtime_bytes = 100u << 20;

fs::path bench_base() {
    static const fs::path base = [] {
        fs::path p = fs::temp_directory_path() /
                     ("talvorn-runtime-bench-" + std::to_string(std::random_device{}()));
        for (const char* dir : {"home", "data", "config", "runtime"})
            fs::create_directories(p / dir);
        ::setenv("HOME", (p / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (p / "runtime").c_str(), 1);
        return p;
    }();
    return base;
}

// File sizes around the mean, summing to exactly `total`; contents drawn from 16 letters so
// deflate has something to do (about half the size) without being trivial.
struct Runtime {
    std::vector<zip::NewMember> members;
    ModpackManifest manifest;
};

Runtime make_runtime(std::size_t files, std::size_t total, zip::Compression compression) {
    std::mt19937_64 random(42);
    Runtime runtime;
    runtime.manifest = {"1.0.0", "3.0.1", {}};
    std::size_t left = total;
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t mean = left / (files - i);
        std::size_t size = i + 1 == files ? left : mean / 2 + random() % (mean + 1);
        size = std::min(size, left);
        left -= size;
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>('a' + random() % 16);
        std::string name =
            "ue4ss/Mods/mod" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".bin";
        runtime.manifest.files.push_back({name, sha256_hex(bytes), size, false});
        runtime.members.push_back({name, std::move(bytes), compression});
    }
    return runtime;
}

struct Published {
    testing::FakeReleaseServer server;
    std::vector<std::uint8_t> archive;
    fs::path game;

    // `files` files of `bytes` in all, installed into the game folder `folder`.
    Published(zip::Compression compression, std::size_t files, std::size_t bytes,
              const char* folder) {
        Runtime runtime = make_runtime(files, bytes, compression);
        archive = *zip::write_archive(runtime.members);
        server.publish(json::to_pretty(runtime.manifest).value(), archive);
        game = bench_base() / folder;
        fs::create_directories(game / "Duvivorar/Binaries/Win64");
    }
    ReleaseServer release() const { return {server.root(), server.key().public_key_base64()}; }
    fs::path binaries() const { return game / "Duvivorar/Binaries/Win64"; }
};

Published& published(zip::Compression compression) {
    if (compression == zip::Compression::stored) {
        static Published stored(zip::Compression::stored, runtime_files, runtime_bytes,
                                "game-stored");
        return stored;
    }
    static Published deflated(zip::Compression::deflate, runtime_files, runtime_bytes,
                              "game-deflate");
    return deflated;
}

// A stored runtime of a quarter of the size (and a quarter of the files), beside the full one
// for the peak memory at two sizes.
Published& published_quarter() {
    static Published quarter(zip::Compression::stored, runtime_files / 4, runtime_bytes / 4,
                             "game-stored-quarter");
    return quarter;
}

void BM_OpenSslSha256(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(runtime_bytes, 0x5a);
    for (auto _ : state)
        benchmark::DoNotOptimize(sha256_hex(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * runtime_bytes));
}
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading every member of the deflated archive (inflate and CRC) and hashing it.
void BM_InflateAndHash(benchmark::State& state) {
    const auto& archive = published(zip::Compression::deflate).archive;
    for (auto _ : state) {
        auto reader = zip::Reader::open(archive);
        for (;;) {
            auto member = reader->next(zip::max_member_size);
            if (!member || !*member) break;
            benchmark::DoNotOptimize(sha256_hex((*member)->bytes));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * runtime_bytes));
}
BENCHMARK(BM_InflateAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// The archive's download alone: the same client and body reader as the install.
void BM_DownloadOnly(benchmark::State& state) {
    Published& p = published(zip::Compression::stored);
    auto client = http::Client::create({});
    for (auto _ : state) {
        http::Request request;
        request.url = runtime_root(p.release()) + "/runtime.zip";
        auto response = client->send(request);
        if (!response) {
            state.SkipWithError("download failed");
            break;
        }
        auto body = read_body_with_progress(*response, response->content_length(), 0, nullptr,
                                            max_runtime_archive);
        if (!body || body->size() != p.archive.size()) state.SkipWithError("short download");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.archive.size()));
}
BENCHMARK(BM_DownloadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_install(benchmark::State& state, zip::Compression compression) {
    Published& p = published(compression);
    ::setenv("TALVORN_GAME_DIR", p.game.c_str(), 1);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(p.binaries() / "ue4ss");
        state.ResumeTiming();
        auto result = install_modpack(nullptr, {}, p.release(), GameSearch{});
        if (!result) state.SkipWithError(result.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * runtime_bytes));
}

void BM_InstallStored(benchmark::State& state) {
    run_install(state, zip::Compression::stored);
}
BENCHMARK(BM_InstallStored)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallDeflate(benchmark::State& state) {
    run_install(state, zip::Compression::deflate);
}
BENCHMARK(BM_InstallDeflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a child process that runs only the install reports: its peak resident memory, the bytes
// it wrote (files, the staged ones among them), and whether the install succeeded.
struct ChildRun {
    std::int64_t peak_kib = 0;
    std::int64_t written = 0;
    int succeeded = 0;
};

std::optional<ChildRun> run_child(const std::string& root, const std::string& key,
                                  const fs::path& game) {
    std::string command = fs::read_symlink("/proc/self/exe").string() + " --rss-child '" + root +
                          "' '" + key + "' '" + game.string() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return std::nullopt;
    ChildRun run;
    long peak = 0;
    long long written = 0;
    const bool read = std::fscanf(child, "%ld %lld %d", &peak, &written, &run.succeeded) == 3;
    ::pclose(child);
    if (!read) return std::nullopt;
    run.peak_kib = peak;
    run.written = written;
    return run;
}

// Peak resident memory of a process that runs one stored install, and the archive's size, for
// the archive of a quarter of the size (argument 25) and the full one (100), so that the growth
// with the archive shows.
void BM_InstallPeakMemory(benchmark::State& state) {
    Published& p =
        state.range(0) == 100 ? published(zip::Compression::stored) : published_quarter();
    fs::remove_all(p.binaries() / "ue4ss");
    ChildRun run;
    for (auto _ : state) {
        auto child = run_child(p.server.root(), p.server.key().public_key_base64(), p.game);
        if (!child || !child->succeeded) {
            state.SkipWithError("the child install failed");
            break;
        }
        run = *child;
    }
    state.counters["peak_MiB"] = static_cast<double>(run.peak_kib) / 1024.0;
    state.counters["archive_MiB"] = static_cast<double>(p.archive.size()) / 1048576.0;
}
BENCHMARK(BM_InstallPeakMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Arg(25)
    ->Arg(100);

// A crafted archive under a genuine signed manifest: 3,000 copies of the one file the manifest
// lists (1 MiB of zeros, deflated), about 3 MB in all. The members are copied byte for byte from
// a one-member archive, so the copies are never held in memory.
std::vector<std::uint8_t> copies_archive(const std::vector<std::uint8_t>& one, std::size_t copies) {
    auto u32 = [&](std::size_t at) {
        return std::size_t(one[at] | one[at + 1] << 8 | one[at + 2] << 16 |
                           std::uint32_t(one[at + 3]) << 24);
    };
    const std::size_t end = one.size() - 22;
    const std::size_t central_size = u32(end + 12), central_at = u32(end + 16);
    const std::vector<std::uint8_t> local(one.begin(), one.begin() + std::ptrdiff_t(central_at));
    const std::vector<std::uint8_t> central(
        one.begin() + std::ptrdiff_t(central_at),
        one.begin() + std::ptrdiff_t(central_at + central_size));
    std::vector<std::uint8_t> out;
    out.reserve(copies * (local.size() + central.size()) + 22);
    for (std::size_t i = 0; i < copies; ++i)
        out.insert(out.end(), local.begin(), local.end());
    const std::size_t new_central_at = out.size();
    auto put32 = [&](std::size_t at, std::size_t value) {
        for (int k = 0; k < 4; ++k)
            out[at + std::size_t(k)] = static_cast<std::uint8_t>(value >> (8 * k));
    };
    for (std::size_t i = 0; i < copies; ++i) {
        const std::size_t at = out.size();
        out.insert(out.end(), central.begin(), central.end());
        put32(at + 42, i * local.size());
    }
    const std::size_t new_central_size = out.size() - new_central_at;
    out.insert(out.end(), one.begin() + std::ptrdiff_t(end), one.end());
    const std::size_t e = out.size() - 22;
    out[e + 8] = out[e + 10] = static_cast<std::uint8_t>(copies);
    out[e + 9] = out[e + 11] = static_cast<std::uint8_t>(copies >> 8);
    put32(e + 12, new_central_size);
    put32(e + 16, new_central_at);
    return out;
}

// Installs a crafted archive under a genuine signed manifest in a child process and reports its
// peak memory, the bytes it wrote, the archive's and the manifest's sizes, and whether it
// installed.
void run_crafted(benchmark::State& state, const ModpackManifest& manifest,
                 const std::vector<std::uint8_t>& archive, const char* folder) {
    testing::FakeReleaseServer server;
    server.publish(json::to_pretty(manifest).value(), archive);
    const fs::path game = bench_base() / folder;
    fs::create_directories(game / "Duvivorar/Binaries/Win64");
    ChildRun run;
    for (auto _ : state) {
        auto child = run_child(server.root(), server.key().public_key_base64(), game);
        if (!child) {
            state.SkipWithError("the child install did not report");
            break;
        }
        run = *child;
    }
    std::uint64_t listed = 0;
    for (const auto& file : manifest.files)
        listed += file.size;
    state.counters["peak_MiB"] = static_cast<double>(run.peak_kib) / 1024.0;
    state.counters["written_MiB"] = static_cast<double>(run.written) / 1048576.0;
    state.counters["archive_MiB"] = static_cast<double>(archive.size()) / 1048576.0;
    state.counters["manifest_MiB"] = static_cast<double>(listed) / 1048576.0;
    state.counters["installed"] = run.succeeded;
}

void BM_InstallAmplifiedArchive(benchmark::State& state) {
    constexpr std::size_t copies = 3000;
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    const std::string name = "ue4ss/UE4SS.dll";
    auto one = zip::write_archive({{name, zeros, zip::Compression::deflate}});
    const auto archive = copies_archive(*one, copies);
    {
        auto reader = zip::Reader::open(archive);
        if (!reader || reader->entries().size() != copies) {
            state.SkipWithError("the crafted archive does not read");
            return;
        }
    }
    run_crafted(state, {"1.0.0", "3.0.1", {{name, sha256_hex(zeros), zeros.size(), false}}},
                archive, "game-amplified");
}
BENCHMARK(BM_InstallAmplifiedArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Two members that declare 256 MiB each (zeros, deflated to about 0.5 MB) where the signed
// manifest lists 1 KiB for their paths.
void BM_InstallBombMembers(benchmark::State& state) {
    const std::vector<std::uint8_t> zeros(256u << 20, 0);
    const std::vector<std::uint8_t> small(1024, 'x');
    auto archive = zip::write_archive({{"ue4ss/a.dll", zeros, zip::Compression::deflate},
                                       {"ue4ss/b.dll", zeros, zip::Compression::deflate}});
    ModpackManifest manifest{"1.0.0",
                             "3.0.1",
                             {{"ue4ss/a.dll", sha256_hex(small), small.size(), false},
                              {"ue4ss/b.dll", sha256_hex(small), small.size(), false}}};
    run_crafted(state, manifest, *archive, "game-bombs");
}
BENCHMARK(BM_InstallBombMembers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 300 files of 200 KiB (60 MiB) with their record, hashed warm. Each iteration also hashes the
// same bytes from memory with OpenSSL's SHA-256 in 8 KiB updates on one thread, as `openssl speed
// -evp sha256 -bytes 8192` does; counter vs_openssl is that time over the verification's (1 means
// the verification gets through the files as fast as OpenSSL hashes them alone). A second
// reference reads the same files on one thread with bare open/read/close into one buffer and
// hashes them the same way, with no record, no path checks and no error texts: counter
// vs_plain_read is that time over the verification's. These three are wall times, since the
// verification spreads the files over threads (run it on at least two cores). The counter
// cpu_vs_openssl sets OpenSSL's thread time against the whole process's CPU time during the
// verification, the kernel's copies out of the page cache included: it shows what the
// verification costs per byte, whatever the threads.
void BM_VerifyInstall(benchmark::State& state) {
    const fs::path game = bench_base() / "game-verify";
    const fs::path binaries = game / "Duvivorar/Binaries/Win64";
    ModpackManifest record{"1.0.0", "3.0.1", {}};
    std::mt19937_64 random(7);
    std::vector<std::string> contents;
    for (int i = 0; i < 300; ++i) {
        std::string bytes(200 * 1024, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(random());
        std::string name =
            "ue4ss/Mods/m" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".dll";
        fs::create_directories((binaries / name).parent_path());
        std::ofstream(binaries / name, std::ios::binary) << bytes;
        record.files.push_back({name, sha256_hex(std::string_view(bytes)), bytes.size(), false});
        contents.push_back(std::move(bytes));
    }
    ::setenv("TALVORN_GAME_DIR", game.c_str(), 1);
    if (!write_installed_manifest(record)) state.SkipWithError("record not written");
    const auto clock_seconds = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const auto wall = [&] { return clock_seconds(CLOCK_MONOTONIC); };
    std::vector<std::string> paths;
    for (const auto& file : record.files)
        paths.push_back((binaries / file.path).string());
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    double ours = 0, theirs = 0, plain = 0, ours_cpu = 0, theirs_cpu = 0;
    for (auto _ : state) {
        const double start = wall();
        const double start_cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        auto report = verify_install(GameSearch{});
        const double mid_cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double mid = wall();
        if (!report || report->passed != 300) state.SkipWithError("verification failed");
        const double mid_thread = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (const std::string& bytes : contents) {
            Sha256 hasher;
            for (std::size_t at = 0; at < bytes.size(); at += 8192)
                hasher.update(std::string_view(bytes).substr(at, 8192));
            benchmark::DoNotOptimize(hasher.finish_hex());
        }
        const double end_thread = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        const double end = wall();
        for (const std::string& path : paths) {
            Sha256 hasher;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t got = 0;
            while (fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0)
                hasher.update(std::span<const std::uint8_t>(buffer.data(), std::size_t(got)));
            if (fd < 0 || got < 0) state.SkipWithError("plain read failed");
            if (fd >= 0) ::close(fd);
            benchmark::DoNotOptimize(hasher.finish_hex());
        }
        const double after_plain = wall();
        ours += mid - start;
        theirs += end - mid;
        plain += after_plain - end;
        ours_cpu += mid_cpu - start_cpu;
        theirs_cpu += end_thread - mid_thread;
        state.SetIterationTime(mid - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 300 * 200 * 1024);
    if (ours > 0) state.counters["vs_openssl"] = theirs / ours;
    if (ours > 0) state.counters["vs_plain_read"] = plain / ours;
    if (ours_cpu > 0) state.counters["cpu_vs_openssl"] = theirs_cpu / ours_cpu;
}
BENCHMARK(BM_VerifyInstall)->Unit(benchmark::kMillisecond)->UseManualTime();

// A field of a /proc/self file ("VmHWM:" of status, "wchar:" of io), or -1.
std::int64_t proc_field(const char* file, const std::string& field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
    }
    return -1;
}

// Prints the peak resident memory in KiB, the bytes written and 1 or 0 for the install's outcome.
int rss_child(const char* root, const char* key, const char* game) {
    bench_base();
    ::setenv("TALVORN_GAME_DIR", game, 1);
    auto result = install_modpack(nullptr, {}, {root, key}, GameSearch{});
    if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
    std::printf("%ld %lld %d\n", static_cast<long>(proc_field("/proc/self/status", "VmHWM:")),
                static_cast<long long>(proc_field("/proc/self/io", "wchar:")), result ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--rss-child") {
        return rss_child(argv[2], argv[3], argv[4]);
    }
    bench_base();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench_base(), ignored);
    return 0;
}
