// The update checks before a play with 50 installed hub mods and 100 ms of hub latency beside
// one hub request alone (the checks should take at most 15 such latencies: ceil(50 / 4) = 13
// rounds of four requests), with the most hub requests at once; and the warm check of the
// installed files (20 hub mods of 3 containers of 200 MiB, sparse, all stamped) beside a plain
// stat of the same 60 files.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/fake_hub.hpp"
#include "support/fake_release_server.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/releases.hpp"
#include "talvorn/hub/verify_stamps.hpp"
#include "talvorn/preflight/file_checks.hpp"
#include "talvorn/preflight/update_checks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvorn;

constexpr auto hub_latency = 100ms;

void check(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "preflight bench: {}\n", what);
        std::abort();
    }
}

// Installed hub mod number i, at version 1.0.
hub::InstalledHubMod numbered_mod(int i) {
    hub::InstalledHubMod mod;
    mod.slug = fmt::format("mod-{}", i);
    mod.name = mod.slug;
    mod.release_id = fmt::format("release-{}", i);
    mod.version = "1.0";
    return mod;
}

// A game with UE4SS, a release server with a current runtime and an empty code-mod set, and 50
// installed hub mods whose releases the hub answers after its latency.
struct UpdateFixture {
    testing::IsolatedEnv env;
    testing::FakeHub hub{env};
    testing::FakeReleaseServer releases;
    preflight::PreflightSources sources;

    UpdateFixture() {
        const fs::path root = env.root() / "game";
        env.set("TALVORN_GAME_DIR", root.string());
        fs::create_directories(root / "Duvivorar/Binaries/Win64/ue4ss/Mods");
        releases.publish_manifest(R"({"version":"1.0","ue4ss_version":"3.0","files":[]})");
        releases.publish_code_mods(R"({"schema_version":1,"set_version":"1","mods":[]})");
        sources.release_server = {releases.root(), releases.key().public_key_base64()};

        hub::HubState state = hub::default_hub_state();
        for (int i = 0; i < 50; ++i) {
            hub::InstalledHubMod mod = numbered_mod(i);
            hub.serve_releases(
                mod.slug,
                fmt::format(R"({{"releases":[{{"id":"{}","version":"1.0"}}]}})", mod.release_id));
            state.installed.push_back(std::move(mod));
        }
        check(hub::save_hub_state(state).has_value(), "cannot save the hub state");
        hub.set_head_delay(hub_latency);
    }
};

void BM_PreflightCheck50Mods(benchmark::State& s) {
    UpdateFixture fixture;
    for (auto _ : s) {
        auto report =
            preflight::run_preflight_checks([](const preflight::PreflightRow&) {}, fixture.sources);
        if (!report.unreachable.empty()) s.SkipWithError(report.unreachable[0].c_str());
    }
    s.counters["max_in_flight"] = static_cast<double>(fixture.hub.max_in_flight());
}
BENCHMARK(BM_PreflightCheck50Mods)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reference: one request of the same hub, with the same latency.
void BM_OneHubRequest(benchmark::State& s) {
    UpdateFixture fixture;
    for (auto _ : s) {
        auto releases = hub::fetch_releases("mod-0");
        if (!releases) s.SkipWithError(releases.error().c_str());
    }
}
BENCHMARK(BM_OneHubRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr std::uintmax_t container_bytes = 200ull << 20;

// 20 installed hub mods of 3 containers whose files are sparse 200 MiB files, stamped; no game.
struct VerifyFixture {
    testing::IsolatedEnv env;
    std::vector<fs::path> files;

    VerifyFixture() {
        env.set("TALVORN_GAME_DIR", (env.root() / "no-game").string());
        Sha256 zeros;
        const std::string mebibyte(1u << 20, '\0');
        for (std::uintmax_t i = 0; i < container_bytes >> 20; ++i)
            zeros.update(mebibyte);
        const std::string digest = zeros.finish_hex();

        hub::HubState state = hub::default_hub_state();
        for (int i = 0; i < 20; ++i) {
            hub::InstalledHubMod mod = numbered_mod(i);
            std::vector<std::string> names;
            for (int c = 0; c < 3; ++c) {
                const std::string name = fmt::format("Mod{}_{}_P.ucas", i, c);
                const fs::path path = hub::hub_cache_dir() / mod.release_id / name;
                fs::create_directories(path.parent_path());
                std::ofstream(path, std::ios::binary).close();
                fs::resize_file(path, container_bytes);
                mod.container_hashes[name] = digest;
                names.push_back(name);
                files.push_back(path);
            }
            state.installed.push_back(mod);
            check(hub::save_hub_state(state).has_value(), "cannot save the hub state");
            hub::refresh_verify_stamps(mod.release_id, names);
        }
        check(hub::load_verify_stamps().size() == 60, "the files were not all stamped");
    }
};

void BM_PreflightVerifyWarm(benchmark::State& s) {
    VerifyFixture fixture;
    for (auto _ : s) {
        auto damaged = preflight::verify_installed_files([](const preflight::PreflightRow&) {});
        if (!damaged.empty()) s.SkipWithError(damaged[0].detail.c_str());
    }
}
BENCHMARK(BM_PreflightVerifyWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the size and modification time of the same 60 files.
void BM_StatSixtyFiles(benchmark::State& s) {
    VerifyFixture fixture;
    for (auto _ : s) {
        for (const auto& file : fixture.files)
            benchmark::DoNotOptimize(hub::current_stamp(file));
    }
}
BENCHMARK(BM_StatSixtyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
