#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn::platform {

// What to start: a program and its arguments as a vector (never through a shell), an optional
// working folder and environment variables to set on top of the launcher's own.
struct Command {
    std::filesystem::path program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> args;  // without the program itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>> env;
};

// Starts a program for the player and does not wait: it runs in its own session and is
// re-parented away from the launcher, so no zombie is left. Fails with the I/O error text when
// the program cannot be executed (the exec failure is reported back, not lost).
tl::expected<void, std::string> spawn_detached(const Command& command);

struct CapturedRun {
    int exit_code = 0;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program whose output the launcher reads and waits for it, up to `limit` (then it is
// killed and the run fails with "timed out").
tl::expected<CapturedRun, std::string> run_captured(const Command& command,
                                                    std::chrono::milliseconds limit);

struct ProcessEntry {
    ProcessEntry() = default;
    ProcessEntry(int pid, std::string name, std::string second_name = {})
        : pid(pid), name(std::move(name)), second_name(std::move(second_name)) {}

    int pid = 0;
    // The file name of the process's first argument, split at "/" and "\" (a program under Wine
    // shows its Windows path).
    std::string name;
    // The file name of its second argument, split the same way (the script an interpreter such
    // as `/bin/sh` runs); empty when there is none.
    std::string second_name;
};

// Whether a process with this id exists (it may belong to another user).
bool process_exists(int pid);

// The running processes of the machine from /proc; processes without a command line (kernel
// threads, zombies) are left out. Only the first 4 KiB of a command line are read.
std::vector<ProcessEntry> list_processes();

}  // namespace talvorn::platform
