// A runtime install in a process of its own that kills itself with SIGKILL at one point of the
// placement, as a player's machine may lose power or the launcher be killed there:
//
//   runtime_install_child ROOT KEY POINT [INDEX]
//
// ROOT and KEY name the release server and its key; POINT is staged, placing (with the file's
// INDEX), placed or recorded, or none to let the install run to its end. The game and the data
// folder come from the environment. Exits 0 after a whole install, 1 with the error on standard
// error.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "talvorn/game/runtime_install.hpp"

int main(int argc, char** argv) {
    using talvorn::game::PlacementPoint;
    if (argc < 4) {
        std::fputs("usage: runtime_install_child ROOT KEY POINT [INDEX]\n", stderr);
        return 2;
    }
    const std::string point = argv[3];
    const std::size_t index = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    talvorn::game::InstallHooks hooks;
    hooks.at_placement = [&](PlacementPoint at, std::size_t i) {
        const char* names[] = {"staged", "placing", "placed", "recorded"};
        if (point == names[static_cast<int>(at)] && (at != PlacementPoint::placing || i == index)) {
            ::raise(SIGKILL);
        }
    };
    auto installed = talvorn::game::install_modpack(nullptr, hooks, {argv[1], argv[2]},
                                                    talvorn::game::GameSearch{});
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    return 0;
}
