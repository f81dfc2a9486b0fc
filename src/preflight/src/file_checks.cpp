#include "talvorn/preflight/file_checks.hpp"

#include <fmt/format.h>

#include "talvorn/common/hashing.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/runtime_verify.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/code_mod_status.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/verify_stamps.hpp"

namespace talvorn::preflight {

namespace fs = std::filesystem;

namespace {

constexpr const char* core_label = "TALVORN core files";
constexpr const char* core_name = "TALVORN core (UE4SS)";
constexpr const char* code_label = "Code mod files";
constexpr const char* code_damage = "its files differ from the signed release";
constexpr const char* nothing_on_record = "nothing on record";

// "{n} file" or "{n} files".
std::string file_count(std::size_t count) {
    return fmt::format("{} {}{}", count, "file", count == 1 ? "" : "s");
}

void check_core(const ProgressCallback& progress, const game::GameSearch& search,
                std::vector<DamagedItem>& damaged) {
    emit_preflight_row(progress, group_files, "files:core", core_label, state_running);
    auto report = game::verify_install(search);
    if (!report) {
        emit_preflight_row(progress, group_files, "files:core", core_label, state_ok,
                           nothing_on_record);
        return;
    }
    std::vector<std::string> bad = report->missing;
    bad.insert(bad.end(), report->failed.begin(), report->failed.end());
    if (bad.empty()) {
        emit_preflight_row(progress, group_files, "files:core", core_label, state_ok,
                           file_count(report->checked));
        return;
    }
    std::string named;
    for (std::size_t i = 0; i < bad.size() && i < 3; ++i) {
        if (i > 0) named += ", ";
        named += bad[i];
    }
    std::string detail = fmt::format("{} of {} files missing or changed ({}{})", bad.size(),
                                     report->checked, named, bad.size() > 3 ? ", …" : "");
    emit_preflight_row(progress, group_files, "files:core", core_label, state_warn, detail);
    damaged.push_back({"core", "modpack", core_name, std::move(detail), std::nullopt});
}

struct HubModFiles {
    std::vector<std::string> changed;
    std::vector<std::string> missing;
    std::size_t rechecked = 0;
};

// Checks the cached files of one hub mod against its recorded hashes, updating the stamps: a
// file without a stamp is taken as intact and stamped unread, since a stamp records the state
// first seen and the first check after an install must not read gigabytes again; a file whose
// size and time equal its stamp passes unread; any other file is hashed. The stamp is taken
// before the read, so a change during the read shows at the next check.
HubModFiles check_hub_files(const hub::InstalledHubMod& mod, hub::VerifyStamps& stamps) {
    HubModFiles result;
    const auto cache = hub::release_cache_dir(mod);
    for (const auto& [file, expected] : mod.container_hashes) {
        const std::string key = fmt::format("{}/{}", mod.release_id, file);
        // A name from the record that is no plain relative path is never looked up on disk.
        if (!cache || !is_safe_relative_path(file)) {
            result.missing.push_back(file);
            stamps.erase(key);
            continue;
        }
        const fs::path path = *cache / file;
        const auto stamp = hub::current_stamp(path);
        if (!stamp) {
            result.missing.push_back(file);
            stamps.erase(key);
            continue;
        }
        const auto known = stamps.find(key);
        if (known == stamps.end()) {
            stamps.emplace(key, *stamp);
            continue;
        }
        if (known->second == *stamp) continue;
        auto digest = sha256_file(path);
        if (!digest) {
            result.missing.push_back(file);
            stamps.erase(key);
        } else if (*digest != expected) {
            result.changed.push_back(file);
            stamps.erase(key);
        } else {
            ++result.rechecked;
            stamps.insert_or_assign(key, *stamp);
        }
    }
    return result;
}

void check_hub_mod(const ProgressCallback& progress, const hub::InstalledHubMod& mod,
                   std::vector<DamagedItem>& damaged) {
    const std::string key = "files:" + mod.slug;
    emit_preflight_row(progress, group_files, key, mod.name, state_running);
    hub::VerifyStamps stamps = hub::load_verify_stamps();
    HubModFiles files = check_hub_files(mod, stamps);
    // Saved after every mod, which also drops the stamps of releases no longer installed.
    hub::save_verify_stamps(std::move(stamps));

    const std::size_t rechecked = files.rechecked;
    const hub::VerifyResult result =
        hub::make_verify_result(mod, std::move(files.changed), std::move(files.missing));
    if (result.ok) {
        std::string detail = file_count(mod.container_hashes.size());
        if (rechecked > 0) detail = fmt::format("{}, {} changed and rechecked", detail, rechecked);
        emit_preflight_row(progress, group_files, key, mod.name, state_ok, std::move(detail));
        return;
    }
    std::vector<std::string> parts;
    if (!result.missing.empty()) parts.push_back(file_count(result.missing.size()) + " missing");
    if (!result.tampered.empty()) {
        parts.push_back(file_count(result.tampered.size()) + " changed");
    }
    std::string detail = fmt::format("{}", fmt::join(parts, ", "));
    emit_preflight_row(progress, group_files, key, mod.name, state_warn, detail);
    damaged.push_back({"content", mod.slug, mod.name, std::move(detail), mod.release_id});
}

struct CodeModFiles {
    std::string id;
    std::vector<std::string> changed;
};

// The installed code mods that can be checked: a record with shipped files, a folder, and a
// `mod.json` that names no other version than the record. In id order.
std::vector<CodeModFiles> check_code_mod_files(const game::GameSearch& search) {
    std::vector<CodeModFiles> checked;
    const auto install = game::detect_install(search);
    if (!install) return checked;
    const fs::path mods = game::binaries_dir(install->root) / "ue4ss" / "Mods";
    // The records come keyed by id in byte order.
    for (const auto& [id, record] : hub::load_code_mod_records()) {
        if (record.shipped.empty() || !is_plain_segment(id)) continue;
        const fs::path folder = mods / id;
        if (!game::is_folder(folder)) continue;
        if (auto version = hub::read_mod_version(folder); version && *version != record.version) {
            continue;
        }
        CodeModFiles mod{id, {}};
        for (const auto& [path, expected] : record.shipped) {
            // A recorded path that is no plain relative path cannot be one of the mod's files.
            if (!is_safe_relative_path(path)) {
                mod.changed.push_back(path);
                continue;
            }
            auto digest = sha256_file(folder / path);
            if (!digest || *digest != expected) mod.changed.push_back(path);
        }
        checked.push_back(std::move(mod));
    }
    return checked;
}

void check_code_mods(const ProgressCallback& progress, const game::GameSearch& search,
                     std::vector<DamagedItem>& damaged) {
    emit_preflight_row(progress, group_files, "files:code", code_label, state_running);
    const std::vector<CodeModFiles> mods = check_code_mod_files(search);
    if (mods.empty()) {
        emit_preflight_row(progress, group_files, "files:code", code_label, state_ok,
                           nothing_on_record);
        return;
    }
    std::size_t changed = 0;
    for (const auto& mod : mods) {
        const std::string key = "files:code:" + mod.id;
        if (mod.changed.empty()) {
            emit_preflight_row(progress, group_files, key, mod.id, state_ok, "intact");
            continue;
        }
        ++changed;
        emit_preflight_row(progress, group_files, key, mod.id, state_warn,
                           fmt::format("changed: {}", fmt::join(mod.changed, ", ")));
        damaged.push_back({"code", mod.id, mod.id, code_damage, std::nullopt});
    }
    if (changed > 0) {
        emit_preflight_row(progress, group_files, "files:code", code_label, state_warn,
                           fmt::format("{} changed", changed));
    } else {
        emit_preflight_row(progress, group_files, "files:code", code_label, state_ok,
                           fmt::format("{} intact", mods.size()));
    }
}

}  // namespace

std::vector<DamagedItem> verify_installed_files(const ProgressCallback& progress,
                                                const game::GameSearch& search) {
    const std::vector<hub::InstalledHubMod> mods = hub::installed_hub_mods();
    emit_preflight_row(progress, group_files, "files:core", core_label, state_pending);
    for (const auto& mod : mods)
        emit_preflight_row(progress, group_files, "files:" + mod.slug, mod.name, state_pending);
    emit_preflight_row(progress, group_files, "files:code", code_label, state_pending);

    std::vector<DamagedItem> damaged;
    check_core(progress, search, damaged);
    for (const auto& mod : mods)
        check_hub_mod(progress, mod, damaged);
    check_code_mods(progress, search, damaged);
    return damaged;
}

std::vector<DamagedItem> preflight_verify(AppHandlePtr app, const game::GameSearch& search) {
    return verify_installed_files(progress_to(std::move(app)), search);
}

}  // namespace talvorn::preflight
