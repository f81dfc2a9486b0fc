// A hub change in a process of its own, killed at one of its deletions or renames:
//
//   hub_change_child KILL_AT install SLUG RELEASE KEY          the page's hub_install
//   hub_change_child 0 install-within BYTES SLUG RELEASE KEY   hub_install on a disk that takes
//                                                              no file longer than BYTES
//   hub_change_child 0 code-mod-within BYTES ID VERSION SHA256 URL MODS
//                                         install_code_mod of that entry into the Mods folder
//                                         MODS, on the same disk
//   hub_change_child KILL_AT uninstall SLUG                    the page's hub_uninstall
//   hub_change_child KILL_AT switch PROFILE                    the page's hub_profile_switch
//   hub_change_child KILL_AT order SLUG INDEX                  the page's hub_set_order
//   hub_change_child KILL_AT sync                              the launch check
//   hub_change_child 0 sync-within BYTES                       the launch check on the same disk
//   hub_change_child KILL_AT headless CODE RELEASE KEY PROGRESS    --install-map (RELEASE "-":
//                                                                  none)
//   hub_change_child 0 hold MARKER                             holds the hub change lock
//   hub_change_child 0 hold-folder FOLDER MARKER               holds FOLDER as an install does
//
// KILL_AT n > 0 kills the process with SIGKILL at the n-th deletion or rename of the operation;
// 0 lets it run to its end. KEY is the release key. `hold` takes the hub change lock, creates
// MARKER and keeps the lock until its standard input ends; `hold-folder` the same with the
// folder lock of FOLDER (made first), as an install holds the folder it fills. `install-within`,
// `code-mod-within` and `sync-within` limit the size of every file the process writes
// (RLIMIT_FSIZE, with SIGXFSZ ignored), so a write past BYTES fails as a write to a full disk does,
// with no root and no timing. The game, the data folder and the hub come from the environment.
// Exits 0 when the operation succeeded, 1 with its error on standard error, 2 on bad arguments.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "kill_points.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/hub/code_mod_install.hpp"
#include "talvorn/hub/headless_map_install.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/hub_install.hpp"
#include "talvorn/hub/hub_profiles.hpp"
#include "talvorn/hub/launch_sync.hpp"
#include "talvorn/platform/held_files.hpp"
#include "talvorn/platform/key_store.hpp"

namespace {

using namespace talvorn;

hub::HubInstallSources sources(const std::string& key) {
    hub::HubInstallSources out;
    out.release_key = key;
    out.clock = [] { return std::uint64_t{1'700'000'000}; };
    out.code_mods.server = {"http://127.0.0.1:9", key};
    out.code_mods.search = {};
    out.key_stores = {std::make_shared<platform::MemoryKeyStore>(),
                      std::make_shared<platform::MemoryKeyStore>()};
    return out;
}

template <typename Value>
int answer(const tl::expected<Value, std::string>& result) {
    if (result) return 0;
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
}

// No file the process writes from now on may grow past `bytes` (decimal); a write past it fails
// with EFBIG instead of raising SIGXFSZ.
bool limit_file_size(const char* bytes) {
    const rlim_t most = std::strtoull(bytes, nullptr, 10);
    const rlimit limit{most, most};
    return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const long kill_at = std::strtol(argv[1], nullptr, 10);
    const std::string operation = argv[2];
    // No game of this run: a fake game that another test starts meanwhile must not hold the
    // child's files.
    platform::set_held_test_processes([] { return std::vector<platform::ProcessEntry>{}; });
    if (operation == "install" && argc == 6) {
        const auto from = sources(argv[5]);
        testing::arm_kill_points(kill_at);
        return answer(hub::hub_install(argv[3], std::string(argv[4]), from));
    }
    if (operation == "install-within" && argc == 7) {
        const auto from = sources(argv[6]);
        if (!limit_file_size(argv[3])) return 2;
        return answer(hub::hub_install(argv[4], std::string(argv[5]), from));
    }
    if (operation == "code-mod-within" && argc == 9) {
        hub::CodeModEntry entry;
        entry.id = argv[4];
        entry.version = argv[5];
        entry.sha256 = argv[6];
        entry.url = argv[7];
        if (!limit_file_size(argv[3])) return 2;
        return answer(hub::install_code_mod(entry, argv[8]));
    }
    if (operation == "uninstall" && argc == 4) {
        testing::arm_kill_points(kill_at);
        return answer(hub::hub_uninstall(argv[3]));
    }
    if (operation == "switch" && argc == 4) {
        testing::arm_kill_points(kill_at);
        return answer(hub::hub_profile_switch(argv[3]));
    }
    if (operation == "order" && argc == 5) {
        testing::arm_kill_points(kill_at);
        return answer(hub::hub_set_order(argv[3], std::strtoull(argv[4], nullptr, 10)));
    }
    if (operation == "sync" && argc == 3) {
        testing::arm_kill_points(kill_at);
        if (auto synced = hub::sync_hub_mods_for_launch(); !synced) {
            std::fprintf(stderr, "%s\n", synced.error().c_str());
            return 1;
        }
        return 0;
    }
    if (operation == "sync-within" && argc == 4) {
        if (!limit_file_size(argv[3])) return 2;
        return answer(hub::sync_hub_mods_for_launch());
    }
    if (operation == "headless" && argc == 7) {
        const std::string release = argv[4];
        hub::MapInstallSeams seams;
        seams.install = hub::hub_mod_installer(sources(argv[5]));
        testing::arm_kill_points(kill_at);
        return hub::install_map_cli(argv[3], release == "-" ? std::nullopt : std::optional(release),
                                    argv[6], seams);
    }
    if (operation == "hold" && argc == 4) {
        hub::HubChangeScope scope;
        if (auto held = hub::hold_hub_change_lock(); !held) {
            std::fprintf(stderr, "%s\n", held.error().c_str());
            return 1;
        }
        if (!files::write_file(argv[3], "held")) return 1;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    if (operation == "hold-folder" && argc == 5) {
        if (!files::create_dirs(argv[3])) return 1;
        auto held = platform::FileLock::hold_folder(argv[3]);
        if (!held) {
            std::fprintf(stderr, "%s\n", held.error().c_str());
            return 1;
        }
        if (!files::write_file(argv[4], "held")) return 1;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    return 2;
}
