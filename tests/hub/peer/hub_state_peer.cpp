// Another launcher process on the same data folder (as the headless map install runs beside a
// window). Modes:
//   {prefix} {count}: appends the entries "{prefix}{i}" for i below the count to the active
//     profile, one `update_hub_state` cycle each. Exits 0 when every cycle saved, 1 otherwise (the
//     error on standard error).
//   --stop-after-temporary: writes the state's temporary sibling under this process's id and
//     ends before renaming it, as a process killed in a save leaves it. Exits 9.
//   --hold {folder} {marker}: holds the cache folder as a running install does, writes the
//     marker file once it holds it, and keeps the hold until standard input ends. Exits 0, or 1
//     when the folder cannot be held.
// Exits 2 on bad arguments.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "talvorn/files/files.hpp"
#include "talvorn/hub/hub_state.hpp"

int main(int argc, char** argv) {
    using namespace talvorn;
    if (argc == 2 && std::string(argv[1]) == "--stop-after-temporary") {
        auto temporary = hub::hub_state_path();
        temporary += ".tmp" + std::to_string(::getpid()) + "-0";
        if (!files::write_file(temporary, "{\"installed\":[")) return 1;
        ::_exit(9);
    }
    if (argc == 4 && std::string(argv[1]) == "--hold") {
        auto held = hub::hold_cache_folder(argv[2]);
        if (!held) {
            std::fprintf(stderr, "%s\n", held.error().c_str());
            return 1;
        }
        if (!files::write_atomic(argv[3], "held")) return 1;
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        return 0;
    }
    if (argc != 3) return 2;
    const std::string prefix = argv[1];
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        auto saved = hub::update_hub_state([&](hub::HubState& state) {
            state.profiles.front().entries.push_back({prefix + std::to_string(i), true});
            return tl::expected<void, std::string>{};
        });
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
    }
    return 0;
}
