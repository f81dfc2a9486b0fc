// Costs of the commands that run the whole game detection on the event-loop thread, and of the
// game-running test over a full process list.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "talvorn/game/game_location.hpp"
#include "talvorn/game/game_running.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorn::game;

// Creates the missing parent folders first, because an output stream does not create them. The
// stream is a temporary, so the file is flushed and closed when the statement ends.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A user folder with one Steam installation naming three libraries (the game in the last), a
// game with the runtime and a few Lua mods, the installed-runtime record and the settings.
struct Fixture {
    fs::path base;
    GameSearch search;

    Fixture() {
        // The random suffix gives each run its own folder, so the destructor's recursive delete
        // takes only what this run made.
        base =
            fs::temp_directory_path() / ("talvorn-bench-" + std::to_string(std::random_device{}()));
        // The environment must point into this folder before the constructor's later calls:
        // write_installed_manifest and save_settings are given no path here.
        for (const char* dir : {"home", "data", "config", "runtime"})
            fs::create_directories(base / dir);
        ::setenv("HOME", (base / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
        ::unsetenv("TALVORN_GAME_DIR");

        fs::path steam = base / "home/.local/share/Steam";
        std::string vdf = "\"libraryfolders\"\n{\n";
        for (int i = 0; i < 3; ++i) {
            fs::path library = base / ("library" + std::to_string(i));
            fs::create_directories(library / "steamapps/common/Other Game");
            // Each pass appends one numbered entry; for i = 2 its key is "2" and its path ends in
            // library2. The brace that closes the outer block is added when the file is written.
            vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() +
                   "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"123\"\n\t\t\"apps\"\n\t\t{\n"
                   "\t\t\t\"228980\"\t\t\"1000\"\n\t\t}\n\t}\n";
        }
        write(steam / "steamapps/libraryfolders.vdf", vdf + "}\n");
        search.steam_roots = {steam};

        fs::path root = base / "library2/steamapps/common/Halo Campaign Evolved";
        fs::path bin = root / "Duvivorar/Binaries/Win64";
        fs::create_directories(root / "Duvivorar/Content/Paks");
        write(bin / "dwmapi.dll", "dll");
        write(bin / "ue4ss/UE4SS-settings.ini", "[General]\n");
        std::string mods_txt;
        for (int i = 0; i < 8; ++i) {
            std::string name = "Mod" + std::to_string(i);
            // Only Mod0 to Mod4 get a line, with odd numbers set to 1: "Mod0 : 0", "Mod1 : 1", up
            // to "Mod4 : 0". Mod5 to Mod7 exist only as folders, yet BM_get_build_info expects all
            // 8 to be counted.
            if (i < 5) mods_txt += name + " : " + (i % 2 ? "1" : "0") + "\n";
            write(bin / "ue4ss/Mods" / name / "Scripts/main.lua",
                  "-- " + name + " adds things\nlocal VERSION = \"1." + std::to_string(i) +
                      "\"\nprint(VERSION)\n");
        }
        write(bin / "ue4ss/Mods/mods.txt", mods_txt);

        write_installed_manifest({"2.4.0", "3.0.1", {}});
        save_settings({"steam", "C:\\Games\\Custom.exe", std::nullopt, false});
    }
    ~Fixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

// Not owned: it points at the local in main and is null until main sets it, so benchmark bodies
// may use it but static initialisation may not.
Fixture* fixture = nullptr;

void BM_get_install_status(benchmark::State& state) {
    // Checked once outside the timed loop. After SkipWithError the loop runs no iterations, so a
    // broken fixture reports an error and not a misleadingly fast time.
    if (!get_install_status(fixture->search)->game_found) state.SkipWithError("game not found");
    for (auto _ : state)
        benchmark::DoNotOptimize(get_install_status(fixture->search));
}
BENCHMARK(BM_get_install_status)->Unit(benchmark::kMicrosecond);

void BM_get_build_info(benchmark::State& state) {
    if (get_build_info(fixture->search)->mods_count != 8) state.SkipWithError("mods not listed");
    for (auto _ : state)
        benchmark::DoNotOptimize(get_build_info(fixture->search));
}
BENCHMARK(BM_get_build_info)->Unit(benchmark::kMicrosecond);

// 500 processes, none of them the game: every name is compared with every game name.
void BM_game_is_running_500(benchmark::State& state) {
    std::vector<talvorn::platform::ProcessEntry> processes;
    for (int i = 0; i < 500; ++i) {
        processes.push_back({1000 + i, "process-" + std::to_string(i) + ".exe"});
    }
    // The lambda returns the vector by value, so each call copies all 500 entries and that copy is
    // part of the measured time.
    ProcessSource source = [&] { return processes; };
    if (*game_is_running(source)) state.SkipWithError("unexpected game process");
    for (auto _ : state)
        benchmark::DoNotOptimize(game_is_running(source));
}
BENCHMARK(BM_game_is_running_500)->Unit(benchmark::kMicrosecond);

// The same test over this machine's real process list, for comparison.
void BM_game_is_running_system(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(game_is_running());
    // Listed once more after timing ends, so the count can differ slightly from what the
    // iterations saw.
    state.counters["processes"] = static_cast<double>(talvorn::platform::list_processes().size());
}
BENCHMARK(BM_game_is_running_system)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Built before any benchmark runs and destroyed on either return, which removes the folder
    // even when an argument is rejected.
    Fixture data;
    fixture = &data;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
