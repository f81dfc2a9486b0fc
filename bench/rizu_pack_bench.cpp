// Figures of map-pack registration against the synthetic game of the fixture kit, sized like
// the game: a ScriptObjects chunk of 60,000 script objects, a content container of 20,000
// packages (each with its directory-index path) beside the scenario table (40 rows) and the
// campaign asset, and 20 map packs in the maps folder.
//   RegisterTwentyPacks   register_map_packs end to end (what the hub client calls)
//   RegisterTwentyPacksSmallGame  the same against a game of the two packages alone, which
//                         leaves the fixed costs of the edit and the files
//   ScanAndMapsJson       scan_map_packs and write_maps_json
//   OpenContainers        open_containers_in_dir of the Paks folder (TOCs, directory indexes)
//   LoadScriptObjects     the ScriptObjects chunk read and decoded
//   RegisterScenarios     the edit in memory: both packages found, read, edited, rebuilt and
//                         packed as the registration container
//   WriteAndVerify        the container written to disk and read back chunk by chunk
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "rizu_pack/lib.hpp"
#include "rizu_pack/testing/game_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rizu_pack;

constexpr int kPacks = 20;

std::unique_ptr<testing::FakeGame> make_game(bool full) {
    testing::GameOptions options;
    options.rows.clear();
    for (int i = 0; i < 40; ++i)
        options.rows.push_back(fmt::format("M{:02}", i));
    if (full) {
        options.filler_packages = 20000;
        options.filler_bytes = 512;
        options.filler_script_objects = 60000;
    }
    auto game = std::make_unique<testing::FakeGame>(options);
    for (int i = 0; i < kPacks; ++i) {
        const std::string code = fmt::format("X{:02}", i);
        game->add_map_pack(code,
                           fmt::format(R"({{"code":"{}","from":"M{:02}","title":"Custom {}",
                                "description":"A custom map","world":"/Game/Custom/{}.{}"}})",
                                       code, i % 40, i, code, code),
                           R"({"modes":["slayer","ctf"],"game":"reach"})");
    }
    return game;
}

const testing::FakeGame& game() {
    static const auto g = make_game(true);
    return *g;
}

const testing::FakeGame& small_game() {
    static const auto g = make_game(false);
    return *g;
}

template <class T>
T must(tl::expected<T, std::string> v) {
    if (!v) {
        std::fprintf(stderr, "%s\n", v.error().c_str());
        std::abort();
    }
    return std::move(*v);
}

void run_registration(benchmark::State& state, const testing::FakeGame& g) {
    const MapPackLayout layout = g.layout();
    for (auto _ : state) {
        auto outcome = register_map_packs(layout, {}, testing::standin_usmap());
        if (!outcome) state.SkipWithError(outcome.error().c_str());
        benchmark::DoNotOptimize(outcome);
    }
}

void RegisterTwentyPacks(benchmark::State& state) {
    run_registration(state, game());
}
BENCHMARK(RegisterTwentyPacks)->Unit(benchmark::kMillisecond);

void RegisterTwentyPacksSmallGame(benchmark::State& state) {
    run_registration(state, small_game());
}
BENCHMARK(RegisterTwentyPacksSmallGame)->Unit(benchmark::kMillisecond);

void ScanAndMapsJson(benchmark::State& state) {
    const MapPackLayout layout = game().layout();
    for (auto _ : state) {
        auto packs = must(scan_map_packs(layout));
        benchmark::DoNotOptimize(must(write_maps_json(layout.maps_dir, packs)));
    }
}
BENCHMARK(ScanAndMapsJson)->Unit(benchmark::kMillisecond);

void OpenContainers(benchmark::State& state) {
    for (auto _ : state) {
        auto containers = ue_iostore::open_containers_in_dir(game().paks_dir());
        benchmark::DoNotOptimize(containers);
    }
}
BENCHMARK(OpenContainers)->Unit(benchmark::kMillisecond);

std::vector<ue_iostore::Container> containers() {
    auto c = ue_iostore::open_containers_in_dir(game().paks_dir());
    if (!c) std::abort();
    std::erase_if(*c, skip_own_container);
    return std::move(*c);
}

void LoadScriptObjects(benchmark::State& state) {
    const auto list = containers();
    for (auto _ : state)
        benchmark::DoNotOptimize(must(load_script_objects(list, {})));
}
BENCHMARK(LoadScriptObjects)->Unit(benchmark::kMillisecond);

std::vector<Registration> registrations() {
    std::vector<Registration> out;
    for (const MapPack& p : must(scan_map_packs(game().layout())))
        out.push_back(p.registration);
    return out;
}

void RegisterScenarios(benchmark::State& state) {
    const auto list = containers();
    const auto objects = must(load_script_objects(list, {}));
    const auto regs = registrations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            must(register_scenarios(list, {}, testing::standin_usmap(), objects, regs)));
    }
}
BENCHMARK(RegisterScenarios)->Unit(benchmark::kMillisecond);

void WriteAndVerify(benchmark::State& state) {
    const auto list = containers();
    const auto objects = must(load_script_objects(list, {}));
    const auto build =
        must(register_scenarios(list, {}, testing::standin_usmap(), objects, registrations()));
    const fs::path utoc = game().root() / "bench.utoc";
    for (auto _ : state) {
        testing::write_file(utoc, build.container.toc);
        testing::write_file(game().root() / "bench.ucas", build.container.cas);
        auto ok = write_and_verify_container(utoc, {}, build.container.chunks);
        if (!ok) state.SkipWithError(ok.error().c_str());
    }
}
BENCHMARK(WriteAndVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
