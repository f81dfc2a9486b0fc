/*
 * Carries out installs from the signed mod set: one mod by id, the defaults that are absent, or
 * the names in `multiplayer_code_mods`. Each command fetches the set's status anew, refuses a set
 * whose signature does not verify, finds the Mods folder and only then hands rows to
 * `install_code_mod`. The first error ends a command, and mods placed before it stay, since
 * nothing here undoes them.
 */
#include "talvorn/hub/code_mod_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "talvorn/game/ue4ss_mods.hpp"
#include "talvorn/hub/code_mod_install.hpp"
#include "talvorn/hub/code_mod_status.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

constexpr const char* unverified_set_text =
    "The mods manifest signature does not verify against this launcher's key. Refusing to "
    "install anything from it.";

// The status of a verified set and the Mods folder to install into.
struct Ready {
    CodeModsStatus status;
    fs::path mods_folder;
};

// The signature is judged before the Mods folder is looked up, so an unverified set is refused for
// that reason even where no game is found. `code_mods_status` can succeed on such a set, hence the
// separate test of the flag.
tl::expected<Ready, std::string> prepare(const CodeModSources& sources) {
    auto status = code_mods_status(sources.server, sources.search);
    if (!status) return Fail(status.error());
    if (!status->signature_verified) return Fail(unverified_set_text);
    auto mods_folder = code_mods_dir(sources.search);
    if (!mods_folder) return Fail(mods_folder.error());
    return Ready{std::move(*status), std::move(*mods_folder)};
}

// The pointer leads into `status.mods`, so it holds only while that status lives and its vector is
// unchanged. The first of two equal ids wins.
const CodeModRow* find_row(const CodeModsStatus& status, std::string_view id) {
    for (const auto& row : status.mods) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

}  // namespace

tl::expected<void, std::string> code_mods_install(const std::string& id,
                                                  const CodeModSources& sources) {
    auto status = code_mods_status(sources.server, sources.search);
    if (!status) return Fail(status.error());
    if (!status->signature_verified) return Fail(unverified_set_text);
    const CodeModRow* row = find_row(*status, id);
    if (!row) return Fail(fmt::format("{} is not in the signed set", id));
    auto mods_folder = code_mods_dir(sources.search);
    if (!mods_folder) return Fail(mods_folder.error());
    return install_code_mod(*row, *mods_folder);
}

tl::expected<std::vector<std::string>, std::string> code_mods_install_defaults(
    const CodeModSources& sources) {
    auto ready = prepare(sources);
    if (!ready) return Fail(ready.error());
    std::vector<std::string> installed;
    for (const auto& row : ready->status.mods) {
        // A default that is present but modified or outdated is left as it is.
        if (!row.is_default || row.integrity != CodeModIntegrity::not_installed) continue;
        if (auto done = install_code_mod(row, ready->mods_folder); !done) {
            return Fail(done.error());
        }
        installed.push_back(row.id);
    }
    return installed;
}

tl::expected<std::vector<std::string>, std::string> ensure_code_mods(
    const CodeModSources& sources) {
    auto ready = prepare(sources);
    if (!ready) return Fail(ready.error());
    std::vector<std::string> answer;
    for (std::string_view name : multiplayer_code_mods) {
        const CodeModRow* row = find_row(ready->status, name);
        if (!row) return Fail(fmt::format("{} is not in the signed set yet", name));
        if (row->integrity == CodeModIntegrity::not_installed) {
            if (auto done = install_code_mod(*row, ready->mods_folder); !done) {
                return Fail(done.error());
            }
            answer.emplace_back(name);
        }
        // Done for mods already present too: the install adds an entry only for an unlisted mod,
        // so one that is listed gets its value here.
        auto added = game::set_mods_txt_entry(ready->mods_folder, name, true);
        if (!added) return Fail(added.error());
        // A mod installed just above is already in `answer`; the search keeps its name from
        // appearing twice.
        if (*added && std::find(answer.begin(), answer.end(), name) == answer.end()) {
            answer.emplace_back(name);
        }
    }
    return answer;
}

}  // namespace talvorn::hub
