// Costs of the runtime install from a loopback release server (stored and deflated members),
// against the plain work it is measured by (OpenSSL's SHA-256 over the same bytes; inflating and
// hashing the same archive), its peak memory, and the warm verification of an installed runtime.
//
// Peak memory is taken in a child process that runs only the install (this executable started
// again with --rss-child), so the fake server's copies of the archive are not counted.

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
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

    explicit Published(zip::Compression compression) {
        Runtime runtime = make_runtime(runtime_files, runtime_bytes, compression);
        archive = *zip::write_archive(runtime.members);
        server.publish(json::to_pretty(runtime.manifest).value(), archive);
        game = bench_base() /
               (compression == zip::Compression::stored ? "game-stored" : "game-deflate");
        fs::create_directories(game / "Duvivorar/Binaries/Win64");
    }
    ReleaseServer release() const { return {server.root(), server.key().public_key_base64()}; }
    fs::path binaries() const { return game / "Duvivorar/Binaries/Win64"; }
};

Published& published(zip::Compression compression) {
    if (compression == zip::Compression::stored) {
        static Published stored(zip::Compression::stored);
        return stored;
    }
    static Published deflated(zip::Compression::deflate);
    return deflated;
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

// Peak resident memory of a process that runs one stored install, and the archive's size.
void BM_InstallPeakMemory(benchmark::State& state) {
    Published& p = published(zip::Compression::stored);
    fs::remove_all(p.binaries() / "ue4ss");
    std::int64_t peak_kib = 0;
    for (auto _ : state) {
        std::string command = fs::read_symlink("/proc/self/exe").string() + " --rss-child '" +
                              p.server.root() + "' '" + p.server.key().public_key_base64() + "' '" +
                              p.game.string() + "'";
        FILE* child = ::popen(command.c_str(), "r");
        if (child == nullptr || std::fscanf(child, "%ld", &peak_kib) != 1) {
            state.SkipWithError("the child install failed");
        }
        if (child != nullptr) ::pclose(child);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["archive_MiB"] = static_cast<double>(p.archive.size()) / 1048576.0;
}
BENCHMARK(BM_InstallPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 300 files of 200 KiB (60 MiB) with their record, hashed warm.
void BM_VerifyInstall(benchmark::State& state) {
    const fs::path game = bench_base() / "game-verify";
    const fs::path binaries = game / "Duvivorar/Binaries/Win64";
    ModpackManifest record{"1.0.0", "3.0.1", {}};
    std::mt19937_64 random(7);
    for (int i = 0; i < 300; ++i) {
        std::string bytes(200 * 1024, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(random());
        std::string name =
            "ue4ss/Mods/m" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".dll";
        fs::create_directories((binaries / name).parent_path());
        std::ofstream(binaries / name, std::ios::binary) << bytes;
        record.files.push_back({name, sha256_hex(std::string_view(bytes)), bytes.size(), false});
    }
    ::setenv("TALVORN_GAME_DIR", game.c_str(), 1);
    if (!write_installed_manifest(record)) state.SkipWithError("record not written");
    for (auto _ : state) {
        auto report = verify_install(GameSearch{});
        if (!report || report->passed != 300) state.SkipWithError("verification failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 300 * 200 * 1024);
}
BENCHMARK(BM_VerifyInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

int rss_child(const char* root, const char* key, const char* game) {
    bench_base();
    ::setenv("TALVORN_GAME_DIR", game, 1);
    auto result = install_modpack(nullptr, {}, {root, key}, GameSearch{});
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%ld\n", static_cast<long>(peak_rss_kib()));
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
