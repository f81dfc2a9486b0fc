// Costs of the unsupported-mod scan over a large pak folder, and of setting 500 items aside and
// restoring them, with the bytes the ledger rewrites cost.

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/game/unsupported_mods.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorn;
using namespace talvorn::game;

void write(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A data folder and two game roots: one whose pak folder holds 10,000 files in 200 folders (a
// mix of the game's, the launcher's and unsupported containers, and other files), and one for
// the set-aside runs.
struct Fixture {
    fs::path base;
    fs::path scan_root;
    fs::path move_root;

    Fixture() {
        base =
            fs::temp_directory_path() / ("talvorn-bench-" + std::to_string(std::random_device{}()));
        for (const char* dir : {"home", "data", "config", "runtime"})
            fs::create_directories(base / dir);
        ::setenv("HOME", (base / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
        ::unsetenv("TALVORN_GAME_DIR");

        scan_root = base / "scan";
        const fs::path paks = scan_root / "Duvivorar/Content/Paks";
        const char* kinds[] = {"pakchunk{}-Windows.pak",
                               "pakchunk{}-Windows.utoc",
                               "pakchunk99{}-TALVORNHUB-a_P.pak",
                               "mod{}_P.pak",
                               "mod{}_P.utoc",
                               "mod{}_P.ucas",
                               "notes{}.txt",
                               "mod{}_P.sig",
                               "pakchunk{}optional-WinGDK.ucas",
                               "extra{}.PAK"};
        for (int folder = 0; folder < 200; ++folder) {
            fs::path dir = paks / ("folder" + std::to_string(folder));
            fs::create_directories(dir);
            for (int file = 0; file < 50; ++file) {
                std::string name = fmt::format(fmt::runtime(kinds[file % 10]), file / 10);
                write(dir / name, static_cast<std::size_t>(file));
            }
        }
        fs::create_directories(scan_root / "Duvivorar/Binaries/Win64/ue4ss/Mods");
        move_root = base / "move";
        fs::create_directories(move_root / "Duvivorar/Content/Paks");
        // The move messages go to standard error; keep the figures readable.
        if (!::freopen("/dev/null", "w", stderr)) std::abort();
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

Fixture* fixture = nullptr;

void BM_find_unsupported_mods_10000_files(benchmark::State& state) {
    std::size_t items = find_unsupported_mods(fixture->scan_root).size();
    if (items != 200 * 5 * 4) state.SkipWithError("unexpected item count");
    for (auto _ : state)
        benchmark::DoNotOptimize(find_unsupported_mods(fixture->scan_root));
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_find_unsupported_mods_10000_files)->Unit(benchmark::kMillisecond);

// One set-aside run of 500 single-file items and the restore of all of them. The ledger is
// rewritten whole after each move and once by the restore; the counters give those bytes.
void BM_set_aside_and_restore_500(benchmark::State& state) {
    const fs::path paks = fixture->move_root / "Duvivorar/Content/Paks";
    std::vector<UnsupportedMod> items;
    for (int i = 0; i < 500; ++i) {
        std::string name = "extra" + std::to_string(i);
        write(paks / (name + ".pak"), 100);
        items.push_back({"pak", name, {"Duvivorar/Content/Paks/" + name + ".pak"}, 100});
    }
    std::uint64_t second = 0;
    double set_aside_bytes = 0;
    double restore_bytes = 0;
    double set_aside_seconds = 0;
    double restore_seconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto start = Clock::now();
        SetAsideResult moved = set_aside_items(fixture->move_root, items, [&] { return ++second; });
        set_aside_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (moved.moved != 500) state.SkipWithError("not every item was moved");
        // Each successful move wrote the ledger with the entries up to and including its own.
        state.PauseTiming();
        std::vector<Moved> entries = *set_aside_status();
        set_aside_bytes = 0;
        for (std::size_t k = 1; k <= entries.size(); ++k) {
            std::vector<Moved> prefix(entries.begin(), entries.begin() + static_cast<long>(k));
            set_aside_bytes += static_cast<double>(json::to_pretty(Ledger{prefix}).value().size());
        }
        restore_bytes = static_cast<double>(json::to_pretty(Ledger{}).value().size());
        state.ResumeTiming();
        start = Clock::now();
        if (unsupported_restore()->restored != 500) state.SkipWithError("not every item came back");
        restore_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["set_aside_ms"] = set_aside_seconds * 1000 / runs;
    state.counters["restore_ms"] = restore_seconds * 1000 / runs;
    state.counters["ledger_bytes_set_aside"] = set_aside_bytes;
    state.counters["ledger_bytes_restore"] = restore_bytes;
}
BENCHMARK(BM_set_aside_and_restore_500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Fixture data;
    fixture = &data;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
