/*
 * Maps the command line to a run and returns its exit code. choose_mode looks for the headless
 * options, and run hands the resulting choice to the map install, the update check or the window.
 * The launcher's two record files are written just before whichever of these starts. A headless
 * option without its required companion ends the process with code 2, before anything is written.
 */
#include "talvorn/app/entry.hpp"

#include <cstdio>

#include "talvorn/app/window.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/hub/headless_map_install.hpp"
#include "talvorn/platform/environment.hpp"
#include "talvorn/preflight/check_updates_mode.hpp"

namespace talvorn::app {

std::optional<std::size_t> find_option(const std::vector<std::string>& args,
                                       std::string_view option) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == option) return i;
    }
    return std::nullopt;
}

namespace {

// The argument after a required option, or none when the option is absent or last.
std::optional<std::string> value_after(const std::vector<std::string>& args,
                                       std::string_view option) {
    // With {"--out", "a.json"} the match is at 0 and args[1] is returned; with {"--out"} alone, 0
    // + 1 reaches the size and there is no value.
    auto at = find_option(args, option);
    if (!at || *at + 1 >= args.size()) return std::nullopt;
    return args[*at + 1];
}

}  // namespace

ModeChoice choose_mode(const std::vector<std::string>& args) {
    ModeChoice choice;
    // The install is tested first, so it wins when both headless options are present. For {"x",
    // "--install-map", "7", "--progress", "p"} the selector is args[2], "7", and the path is "p".
    if (auto at = find_option(args, "--install-map")) {
        auto progress = value_after(args, "--progress");
        if (!progress) return {ModeChoice::Kind::MissingOption, {}, {}, {}};
        choice.kind = ModeChoice::Kind::InstallMap;
        choice.selector = *at + 1 < args.size() ? args[*at + 1] : std::string();
        choice.release = value_after(args, "--release");
        choice.path = *progress;
        return choice;
    }
    if (find_option(args, "--check-updates")) {
        auto out = value_after(args, "--out");
        if (!out) return {ModeChoice::Kind::MissingOption, {}, {}, {}};
        choice.kind = ModeChoice::Kind::CheckUpdates;
        choice.path = *out;
        return choice;
    }
    return choice;
}

void write_launcher_files() {
    auto exe = platform::executable_path();
    // Without the executable's path neither file is written, and the mode still runs.
    if (!exe) return;
    (void)files::create_dirs(data_dir());
    (void)files::write_atomic(data_file("launcher_exe.txt"), text::lossy_utf8(exe->string()));
    (void)files::write_atomic(data_file("launcher_features.txt"), "check-updates\nupdate-link\n");
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    ModeChoice choice = choose_mode(args);
    switch (choice.kind) {
        case ModeChoice::Kind::MissingOption:
            return 2;
        case ModeChoice::Kind::InstallMap:
            write_launcher_files();
            return hub::install_map_cli(choice.selector, choice.release, choice.path);
        case ModeChoice::Kind::CheckUpdates:
            write_launcher_files();
            return preflight::run_check_updates_mode(choice.path);
        case ModeChoice::Kind::Window:
            write_launcher_files();
            return run_window(args);
    }
    return 1;
}

}  // namespace talvorn::app
