#pragma once

// The three ways mods of the signed code-mod set are installed, each on top of a full status and
// each refusing a set whose signature did not verify: one mod the player chose, the set's default
// mods that are missing, and the four multiplayer mods that hub content needs.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/game/detection.hpp"
#include "talvorn/game/runtime_install.hpp"

namespace talvorn::hub {

// The multiplayer code mods, in the order `ensure_code_mods` handles them.
inline constexpr std::string_view multiplayer_code_mods[] = {"TALVORNCore", "TALVORNLevelLoader",
                                                             "TALVORNLobby", "TALVORNHud"};

// Where the set comes from and where the game is looked for.
struct CodeModSources {
    game::ReleaseServer server = game::default_release_server();
    game::GameSearch search = game::default_game_search();
};

// Command body of `code_mods_install`: installs the mod of the set with exactly this id, whatever
// its row says (a verified one again, a modified one over, an older one updated). Errors: the
// status's text; "The mods manifest signature does not verify against this launcher's key.
// Refusing to install anything from it."; "{id} is not in the signed set"; `code_mods_dir`'s
// texts; the install's text. The command layer opens the transfer scope of its `task`. Runs on a
// blocking worker.
tl::expected<void, std::string> code_mods_install(const std::string& id,
                                                  const CodeModSources& sources = {});

// Command body of `code_mods_install_defaults`, also run after a runtime install: installs, in
// the set's order, every default mod that is not installed, and answers their ids. Present mods
// are left alone, so defaults are never updated here. The first failing install ends it (those
// before it stay installed). Errors as `code_mods_install`, without the unknown id.
tl::expected<std::vector<std::string>, std::string> code_mods_install_defaults(
    const CodeModSources& sources = {});

// Makes the four multiplayer mods present and switched on, in order: a missing one is installed
// (a present one is never reinstalled or updated), then its `mods.txt` line is set to on. Answers
// the names installed or newly added to `mods.txt`, each once; a line switched from off to on is
// not reported. Errors as `code_mods_install_defaults`, "{name} is not in the signed set yet"
// for a multiplayer mod the set lacks (those before it stay done), and the text of
// `set_mods_txt_entry`. Runs on a blocking worker.
tl::expected<std::vector<std::string>, std::string> ensure_code_mods(
    const CodeModSources& sources = {});

}  // namespace talvorn::hub
