// A second start of the launcher, reduced to its single-instance step: claims or hands over the
// guard in the folder given as the first argument, sending the rest as its arguments.
// Prints its role; as the primary it prints each hand-over it receives and stays up for the
// number of seconds in TALVORN_PEER_SECONDS (default 5).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "talvorn/platform/single_instance.hpp"

using talvorn::platform::SingleInstance;

int main(int argc, char** argv) {
    if (argc < 2) return 3;
    std::vector<std::string> args(argv + 2, argv + argc);
    args.insert(args.begin(), argv[0]);
    SingleInstance::Role role{};
    auto guard = SingleInstance::start(
        argv[1], "com.ketterby808.talvorn-launcher", args, "/work-folder",
        [](std::vector<std::string> got, std::string folder) {
            std::string line = "handover " + folder;
            for (auto& a : got)
                line += " [" + a + "]";
            std::puts(line.c_str());
            std::fflush(stdout);
        },
        role);
    if (!guard) {
        std::printf("error %s\n", guard.error().c_str());
        return 4;
    }
    if (role == SingleInstance::Role::HandedOver) {
        std::puts("handed-over");
        return 0;
    }
    std::puts(role == SingleInstance::Role::Primary ? "primary" : "alone");
    std::fflush(stdout);
    const char* seconds = std::getenv("TALVORN_PEER_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(seconds ? std::atoi(seconds) : 5));
    return 0;
}
