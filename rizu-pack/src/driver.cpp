/*
 * Carries one registration run from the pack scan to the installed container, with the first
 * failure's text ending the run. The scanned packs feed maps.json first; their registrations then
 * go through the scenario editing, which returns the new container as bytes in memory. Those bytes
 * reach the disk only in the install step, which stages, verifies, renames and then adds the .pak.
 * An error while opening, decoding or editing the containers therefore leaves the live container
 * untouched, though maps.json has already been rewritten. Log lines gather in the outcome and
 * reach the caller only when the run succeeds.
 */
#include "rizu_pack/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "rizu_pack/map_pack.hpp"
#include "rizu_pack/maps.hpp"
#include "rizu_pack/registration_container.hpp"
#include "rizu_pack/scenario.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/files/files.hpp"
#include "ue_iostore/companion_pak.hpp"

namespace rizu_pack {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kScriptObjectsChunkType = 5;

// Appends the extension instead of replacing one, because the base may itself hold a dot: "X.tmp"
// with "utoc" gives "X.tmp.utoc", where replace_extension would drop ".tmp".
fs::path sibling(const fs::path& folder, std::string_view base, std::string_view extension) {
    return folder / fmt::format("{}.{}", base, extension);
}

// Writes a file whole as a new entry (a link at the path is replaced, never written through);
// `replace` puts it in place by a rename, so it is never seen torn. The error names the file.
tl::expected<void, std::string> write_bytes(const fs::path& path,
                                            std::span<const std::uint8_t> bytes,
                                            bool replace = false) {
    const std::string_view view = talvorn::bytes::as_text(bytes);
    // Only the companion .pak takes the atomic branch, since it goes straight to its live name.
    // The .utoc and .ucas are written plainly to temporary names and get their rename in
    // install_container.
    auto written = replace ? talvorn::files::write_atomic(path, view, talvorn::files::document_mode,
                                                          talvorn::files::Flush::skip)
                           : talvorn::files::write_file(path, view);
    if (!written)
        return tl::unexpected(
            fmt::format("{}: {}", talvorn::text::path_text(path), written.error()));
    return {};
}

// The temporary `.utoc` and `.ucas` of a new registration container. Their names keep the
// pairing the reader relies on: the `.ucas` of "X.tmp.utoc" is "X.tmp.ucas". They hold the
// marker, so a left-over pair is never read as a source, and they have no `.pak`, so the game
// does not mount them.
struct Staged {
    fs::path utoc;
    fs::path ucas;

    // Ignores errors, and removing an absent file is not one, so this can be called at any stage:
    // before either file exists, or after the first rename has taken the temporary .utoc away.
    void discard() const {
        std::error_code ec;
        fs::remove(utoc, ec);
        fs::remove(ucas, ec);
    }
};

// Only computes paths, so the run without packs can name a left-over pair that it did not write
// itself.
Staged staged_files(const fs::path& paks_dir, std::string_view name) {
    const std::string base = fmt::format("{}.tmp", name);
    return {sibling(paks_dir, base, "utoc"), sibling(paks_dir, base, "ucas")};
}

// Writes, verifies and puts in place the new container; on any failure before the renames the
// live files are untouched and the temporaries are gone.
tl::expected<fs::path, std::string> install_container(const fs::path& paks_dir,
                                                      std::span<const fs::path> hints,
                                                      const RegistrationBuild& build) {
    const Staged staged = staged_files(paks_dir, build.name);
    const RegistrationContainer& c = build.container;
    // Each step runs only if the one before succeeded. Verification comes last because it reads
    // the .ucas beside the staged .utoc, so both must be complete on disk by then.
    auto ok = write_bytes(staged.utoc, c.toc);
    if (ok) ok = write_bytes(staged.ucas, c.cas);
    if (ok) ok = write_and_verify_container(staged.utoc, hints, c.chunks);
    if (!ok) {
        staged.discard();
        return tl::unexpected(ok.error());
    }

    const fs::path utoc = sibling(paks_dir, build.name, "utoc");
    const fs::path ucas = sibling(paks_dir, build.name, "ucas");
    // Source and target lie in the same folder, so each rename stays within one file system and
    // replaces an existing live file.
    for (const auto& [from, to] :
         {std::pair{&staged.utoc, &utoc}, std::pair{&staged.ucas, &ucas}}) {
        std::error_code moved;
        fs::rename(*from, *to, moved);
        if (moved) {
            staged.discard();
            return tl::unexpected(
                fmt::format("{}: {}", to->string(), talvorn::os_error_text(moved)));
        }
    }

    // The .pak is made from the base name alone and written last: on a first install the game
    // finds nothing to mount until the .utoc and .ucas are in place.
    const auto pak = ue_iostore::write_companion_pak(build.name);
    if (auto written = write_bytes(sibling(paks_dir, build.name, "pak"), pak, true); !written) {
        return tl::unexpected(written.error());
    }
    return utoc;
}

}  // namespace

tl::expected<ue_asset::ScriptObjectMap, std::string> load_script_objects(
    std::span<const ue_iostore::Container> containers, std::span<const fs::path> hints) {
    const auto global = std::find_if(
        containers.begin(), containers.end(),
        [](const ue_iostore::Container& c) { return c.utoc_path.filename() == "global.utoc"; });
    if (global == containers.end()) return tl::unexpected(std::string("no global.utoc"));
    const auto chunk = std::find_if(
        global->chunks.begin(), global->chunks.end(),
        [](const ue_iostore::ChunkEntry& e) { return e.chunk_type == kScriptObjectsChunkType; });
    if (chunk == global->chunks.end()) {
        return tl::unexpected(std::string("global.utoc has no ScriptObjects chunk"));
    }
    auto bytes = ue_iostore::read_chunk(*global, *chunk, std::nullopt, hints);
    if (!bytes) return tl::unexpected(to_string(bytes.error()));
    auto objects = ue_asset::parse_script_objects(*bytes);
    if (!objects) return tl::unexpected(to_string(objects.error()));
    return std::move(*objects);
}

tl::expected<RegistrationOutcome, std::string> register_map_packs(const MapPackLayout& layout,
                                                                  std::span<const fs::path> hints,
                                                                  const ue_asset::Usmap& usmap) {
    // A registration that cannot be read stops the run here, before anything is written.
    auto packs = scan_map_packs(layout);
    if (!packs) return tl::unexpected(packs.error());
    RegistrationOutcome outcome;
    for (const MapPack& pack : *packs)
        outcome.codes.push_back(pack.registration.code);

    auto maps_json = write_maps_json(layout.maps_dir, *packs);
    if (!maps_json) return tl::unexpected(maps_json.error());
    outcome.log.push_back(fmt::format("wrote {} ({} map(s))", maps_json->string(), packs->size()));

    // An empty list has to be settled here, because register_scenarios refuses it with "nothing to
    // register".
    if (packs->empty()) {
        for (std::string_view extension : {"utoc", "ucas", "pak"}) {
            const fs::path path = sibling(layout.paks_dir, kRegistrationContainerName, extension);
            std::error_code ec;
            // remove gives false for a file that was not there as well as for one it could not
            // delete; neither is logged and neither ends the run.
            if (fs::remove(path, ec))
                outcome.log.push_back(fmt::format("removed {}", talvorn::text::path_text(path)));
        }
        staged_files(layout.paks_dir, kRegistrationContainerName).discard();
        return outcome;
    }

    auto containers = ue_iostore::open_containers_in_dir(layout.paks_dir);
    if (!containers) return tl::unexpected(to_string(containers.error()));
    // Must precede every lookup. The program's own container holds the already edited scenario
    // table; if a second run resolved the table to that copy, it would fail with "already has a
    // row named".
    std::erase_if(*containers, skip_own_container);

    auto script_objects = load_script_objects(*containers, hints);
    if (!script_objects) return tl::unexpected(script_objects.error());

    // Copied out because register_scenarios takes a contiguous span of registrations, while each
    // MapPack also carries its level document. The ascending order by code is kept.
    std::vector<Registration> registrations;
    registrations.reserve(packs->size());
    for (const MapPack& pack : *packs)
        registrations.push_back(pack.registration);

    auto build = register_scenarios(*containers, hints, usmap, *script_objects, registrations);
    if (!build) return tl::unexpected(build.error());
    outcome.log.insert(outcome.log.end(), build->log.begin(), build->log.end());

    auto utoc = install_container(layout.paks_dir, hints, *build);
    if (!utoc) return tl::unexpected(utoc.error());
    outcome.log.push_back(
        fmt::format("wrote {} ({} map(s) registered)", utoc->string(), registrations.size()));
    return outcome;
}

}  // namespace rizu_pack
