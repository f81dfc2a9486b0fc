// The launch check with 50 enabled hub mods and nothing changed (its target: under 20 ms) beside
// a read of the state document alone, and the full mirror of 50 mods of 20 MiB each in bytes per
// second beside a plain copy of the same cached files into the same folder, in the same run.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/temp_env.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/launch_sync.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorn;
using namespace talvorn::hub;

constexpr int mod_count = 50;

void write(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A data folder and a game with UE4SS, 50 installed and enabled mods of one container each whose
// `.utoc` and `.ucas` together hold `mod_bytes`, and the state saved and mirrored once.
struct Fixture {
    testing::IsolatedEnv env;
    fs::path paks;
    HubState state;
    std::uint64_t total = 0;

    explicit Fixture(std::size_t mod_bytes) {
        const fs::path root = env.root() / "game";
        env.set("TALVORN_GAME_DIR", root.string());
        paks = root / "Duvivorar/Content/Paks";
        fs::create_directories(root / "Duvivorar/Binaries/Win64/ue4ss");
        for (int i = 0; i < 20; ++i) {
            write(paks / fmt::format("pakchunk{}-Windows.utoc", i), 4096);
            write(paks / fmt::format("pakchunk{}-Windows.ucas", i), 4096);
        }

        state = default_hub_state();
        for (int i = 0; i < mod_count; ++i) {
            InstalledHubMod mod;
            mod.slug = fmt::format("mod-{}", i);
            mod.name = mod.slug;
            mod.release_id = fmt::format("release-{}", i);
            mod.version = "1.0";
            mod.sha256 = std::string(64, '0');
            mod.containers = {fmt::format("Mod{}", i)};
            const fs::path cache = hub_cache_dir() / mod.release_id;
            write(cache / (mod.containers[0] + ".utoc"), 64 * 1024);
            write(cache / (mod.containers[0] + ".ucas"), mod_bytes - 64 * 1024);
            total += mod_bytes;
            state.profiles[0].entries.push_back({mod.slug, true});
            state.installed.push_back(std::move(mod));
        }
        if (!save_hub_state(state)) std::abort();
        if (auto applied = apply_hub_state(state); !applied) {
            fmt::print(stderr, "{}\n", applied.error());
            std::abort();
        }
    }
};

void BM_SyncUnchanged(benchmark::State& s) {
    Fixture fixture(128 * 1024);
    for (auto _ : s) {
        auto synced = sync_hub_mods_for_launch();
        if (!synced) s.SkipWithError(synced.error().c_str());
    }
}
BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMillisecond);

// The reference for the launch check: reading the state document of the same 50 mods alone.
void BM_ReadHubState(benchmark::State& s) {
    Fixture fixture(128 * 1024);
    for (auto _ : s)
        benchmark::DoNotOptimize(hub_state());
}
BENCHMARK(BM_ReadHubState)->Unit(benchmark::kMillisecond);

constexpr std::size_t large_mod = 20u << 20;

void BM_ApplyHubState(benchmark::State& s) {
    Fixture fixture(large_mod);
    for (auto _ : s) {
        auto applied = apply_hub_state(fixture.state);
        if (!applied) s.SkipWithError(applied.error().c_str());
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * fixture.total));
}
BENCHMARK(BM_ApplyHubState)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reference: the same cached files copied into the pak folder with a plain file copy, each
// earlier copy deleted first as the mirror deletes its files.
void BM_PlainCopy(benchmark::State& s) {
    Fixture fixture(large_mod);
    for (auto _ : s) {
        for (const auto& mod : fixture.state.installed) {
            for (const char* extension : {".utoc", ".ucas"}) {
                const std::string file = mod.containers[0] + extension;
                const fs::path target = fixture.paks / ("plain-" + file);
                fs::remove(target);
                fs::copy_file(hub_cache_dir() / mod.release_id / file, target);
            }
        }
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * fixture.total));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
