#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorn::app {

// The program's entry: chooses the mode from the command line and runs it. Answers the
// process's exit code: the headless modes' own codes (0 done, 1 failed, 2 a required option
// missing), 0 when the window closes.
int run(int argc, char** argv);

// The position of the first argument equal to `option` byte for byte, searched from position 0
// (the program's path); none when no argument is equal.
std::optional<std::size_t> find_option(const std::vector<std::string>& args,
                                       std::string_view option);

// What the command line asks for.
struct ModeChoice {
    enum class Kind { Window, InstallMap, CheckUpdates, MissingOption };
    Kind kind = Kind::Window;
    std::string selector;                // InstallMap: the map selector (may be empty)
    std::optional<std::string> release;  // InstallMap: the release id, when given
    std::string path;                    // InstallMap: progress file; CheckUpdates: report file
};

// The mode choice: `--install-map` anywhere wins over `--check-updates` anywhere; a mode's
// required option missing or last gives MissingOption (exit code 2, nothing written).
ModeChoice choose_mode(const std::vector<std::string>& args);

// Writes `launcher_exe.txt` (the running executable's path) and `launcher_features.txt` into the
// data folder, creating it; every failure is ignored.
void write_launcher_files();

}  // namespace talvorn::app
