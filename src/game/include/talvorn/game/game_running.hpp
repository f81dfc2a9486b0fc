#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/platform/process.hpp"

namespace talvorn::game {

// The executable names of a running game. `HaloCE.exe` is a launch candidate, not one of these.
inline constexpr std::string_view game_process_names[] = {
    "HaloCampaignEvolved.exe", "Duvivorar-Win64-Shipping.exe", "Duvivorar-WinGDK-Shipping.exe",
    "Duvivorar.exe"};

// The file name of a path written with "/" or "\" separators (a custom executable may be a
// Windows path under Wine), or none when it ends without one ("", "..", a bare separator).
std::optional<std::string> exe_file_name(std::string_view path);

// Whether a process name is one of the names: equal length and equal once ASCII letters are folded
// to lower case (no other folding).
bool is_game_process_name(std::string_view process, const std::vector<std::string>& names);

// The process list of the machine; an empty list when it cannot be had.
using ProcessSource = std::function<std::vector<platform::ProcessEntry>()>;

// Whether a process of the game runs: the fixed names plus the file name of the settings'
// custom executable, whatever the launch method. The custom name also counts as the second word
// of a command line whose first is a script interpreter (`sh`, `bash`, `dash`, `python3`, `env`),
// since a custom executable that is a script runs as `/bin/sh script`. Reads the settings afresh;
// holds no state and may run on several threads at once. Never fails: a list that cannot be
// produced means not running.
tl::expected<bool, std::string> game_is_running(
    const ProcessSource& processes = platform::list_processes);

// Whether the game holds the files of its folder, the held test of `platform/held_files.hpp`:
// whether a process of the game runs (`game_is_running` over `platform::held_test_processes`).
// Asked before each deletion or replacement of a file the game may have open.
bool game_holds_files();

}  // namespace talvorn::game
