/*
 * Brings the game's pak folder in line with the active profile. A plan is built first, pairing
 * each cached container of an enabled mod with the name it takes in the game; then the marked
 * entries already in the folder are removed, the planned .utoc and .ucas files are copied in, and
 * a generated .pak is written beside them. The checks that can fail without changing the folder
 * come before the journal is begun. apply_hub_state takes the change lock and the mirror mutex, in
 * that order, while apply_hub_state_held takes neither and leaves that to its caller.
 */
#include "talvorn/hub/paks_mirror.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "mirror_journal.hpp"
#include "mirror_steps.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/game_running.hpp"
#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/platform/file_lock.hpp"
#include "talvorn/platform/folder_listing.hpp"
#include "talvorn/platform/held_files.hpp"
#include "ue_iostore/companion_pak.hpp"
#include "ue_iostore/toc.hpp"

namespace talvorn::hub {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view chunk_prefix = "pakchunk";
// The chunk type of the engine's shader-code library: a container holding one keeps the chunk
// number of its own name, which the game's shader loading depends on.
constexpr std::uint8_t shader_code_chunk = 8;
// Each enabled mod gets this number plus its position in the profile: the first gets 900, the
// second 901.
constexpr std::size_t first_hub_chunk = 900;
// Positions above this share one number: the 100th enabled mod and those after it get 900 + 99 =
// 999, and only the slug and index in the name tell them apart.
constexpr std::size_t last_hub_position = 99;

// The number that follows "pakchunk" at the start of a container name, when it fits in 64 bits.
std::optional<std::uint64_t> own_chunk_number(std::string_view container) {
    if (!container.starts_with(chunk_prefix)) return std::nullopt;
    std::string_view rest = container.substr(chunk_prefix.size());
    std::size_t digits = 0;
    // For "pakchunk12-Foo_P" the rest is "12-Foo_P", so digits ends at 2 and the number is 12.
    // "pakchunkFoo" leaves digits at 0 and has no number.
    while (digits < rest.size() && text::is_ascii_digit(rest[digits]))
        ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, number);
    // A run of digits too long for 64 bits ends here as no number, so the caller uses its fallback
    // instead of a wrapped value.
    if (error != std::errc{} || end != rest.data() + digits) return std::nullopt;
    return number;
}

// A .utoc that cannot be read or parsed counts as holding no shader code. Planning then goes on
// with the fallback number rather than failing.
bool holds_shader_code(const fs::path& utoc) {
    auto bytes = files::read_bytes(utoc);
    if (!bytes) return false;
    auto toc = ue_iostore::parse_toc(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!toc) return false;
    return std::any_of(
        toc->chunk_ids.begin(), toc->chunk_ids.end(),
        [](const ue_iostore::ChunkId& id) { return id.chunk_type == shader_code_chunk; });
}

// The name is tested first, so the .utoc is read only for containers that carry a number. A kept
// number is not limited to 900 through 999, and it is printed again as a plain integer:
// "pakchunk007" becomes 7.
std::uint64_t chunk_number(const fs::path& cache_dir, std::string_view container,
                           std::uint64_t fallback) {
    auto own = own_chunk_number(container);
    if (own && holds_shader_code(cache_dir / (std::string(container) + ".utoc"))) return *own;
    return fallback;
}

// Two planned containers that would take one Paks name: the later copy would replace the
// earlier one, and the game would load one mod's container under another's name.
tl::expected<void, std::string> check_unique_names(const std::vector<PlannedContainer>& plan) {
    // The keys are views into the plan's own strings, so the plan must not change while this map
    // is in use.
    std::map<std::string_view, const PlannedContainer*> seen;
    for (const auto& planned : plan) {
        // emplace leaves an existing entry alone, so on a clash it->second is still the earlier
        // container and the message can name both. Slugs such as "my_mod" and "mymod" clash when
        // their chunk number and index are equal too, since both shorten to "mymod".
        auto [it, fresh] = seen.emplace(planned.paks_name, &planned);
        if (!fresh) {
            return tl::make_unexpected(fmt::format(
                "{} and {} would both be placed in the game as {}; switch one of them off",
                it->second->slug, planned.slug, planned.paks_name));
        }
    }
    return {};
}

// The names of the pak folder's launcher-placed entries, raw, in listing order.
tl::expected<std::vector<std::string>, std::string> launcher_placed_names(const fs::path& paks) {
    auto listing = platform::FolderListing::open_checked(paks);
    if (!listing) return tl::make_unexpected(listing.error());
    std::vector<std::string> names;
    while (auto entry = listing->next()) {
        // The search runs on a lossy UTF-8 copy, but the raw name is what gets stored, so that a
        // name that is not valid UTF-8 still leads to its real entry at removal.
        if (text::lossy_utf8(entry->name).find(hub_container_marker) != std::string::npos) {
            names.emplace_back(entry->name);
        }
    }
    // The loop also stops when reading fails. Without this check a partial list would pass for a
    // full one, and old containers would stay beside the new ones.
    if (auto failed = listing->read_error()) return tl::make_unexpected(*failed);
    return names;
}

}  // namespace

// A folder that sits under a container's file name counts as absent.
bool is_present_file(const fs::path& path) {
    return game::entry_exists(path) && !game::is_folder(path);
}

// The result points into `state`, so it is valid only while that object lives and its profiles are
// unchanged. It is null when no profile has the active name.
const Profile* active_profile(const HubState& state) {
    auto found = std::find_if(state.profiles.begin(), state.profiles.end(),
                              [&](const Profile& profile) { return profile.name == state.active; });
    return found == state.profiles.end() ? nullptr : &*found;
}

tl::expected<fs::path, std::string> find_paks_dir() {
    auto install = game::detect_install();
    if (!install)
        return tl::make_unexpected("Game not found. Install Halo Campaign Evolved first.");
    fs::path paks = install->root / game::pak_folder;
    if (!game::entry_exists(paks)) {
        return tl::make_unexpected(
            fmt::format("Paks directory not found: {}", game::path_text(paks)));
    }
    return paks;
}

// Characters are dropped, not replaced: "my_mod.v2" becomes "mymodv2". Different slugs can give
// the same word, and a slug with no accepted character gives an empty one, which is why names are
// checked for clashes before anything is placed.
std::string sanitize_slug(std::string_view slug) {
    std::string out;
    for (char c : slug) {
        if (text::is_ascii_alnum(c) || c == '-') {
            out.push_back(c);
        }
    }
    return out;
}

// Reads the cache but changes no files. Containers follow profile order, then their order in the
// record, and one bad entry fails the whole plan, so a caller never gets a partial one.
tl::expected<std::vector<PlannedContainer>, std::string> plan_hub_containers(
    const HubState& state) {
    const Profile* profile = active_profile(state);
    if (profile == nullptr) return tl::make_unexpected("Active profile missing");
    std::vector<PlannedContainer> plan;
    std::size_t position = 0;
    for (const auto& entry : profile->entries) {
        // Disabled entries take no position. With the second of three mods off, the third gets 901
        // instead of 902, so its files change name in the game folder.
        if (!entry.enabled) continue;
        auto record =
            std::find_if(state.installed.begin(), state.installed.end(),
                         [&](const InstalledHubMod& mod) { return mod.slug == entry.slug; });
        if (record == state.installed.end()) {
            return tl::make_unexpected(
                fmt::format("{} is in the profile but not installed", entry.slug));
        }
        auto cache = release_cache_dir(*record);
        if (!cache) return tl::make_unexpected(cache.error());
        const std::uint64_t fallback = first_hub_chunk + std::min(position, last_hub_position);
        // Counted once per mod, so all containers of a mod share the same fallback number.
        ++position;
        const std::string word = sanitize_slug(record->slug);
        for (std::size_t i = 0; i < record->containers.size(); ++i) {
            const std::string& container = record->containers[i];
            // The second container of "my_mod" at position 2 becomes
            // "pakchunk902-TALVORNHUB-mymod-1_P", unless it keeps its own chunk number. These
            // names must contain hub_container_marker, because launcher_placed_names finds earlier
            // copies by it.
            plan.push_back(
                PlannedContainer{record->slug, *cache, container,
                                 fmt::format("pakchunk{}-TALVORNHUB-{}-{}_P",
                                             chunk_number(*cache, container, fallback), word, i)});
        }
    }
    return plan;
}

std::array<std::string, 3> container_file_names(std::string_view paks_name) {
    return {fmt::format("{}.utoc", paks_name), fmt::format("{}.ucas", paks_name),
            fmt::format("{}.pak", paks_name)};
}

// The .pak is not looked for, since the one the game gets is generated when the plan is applied
// and not copied from the cache.
bool cache_files_missing(const PlannedContainer& planned) {
    return !is_present_file(planned.cache_dir / (planned.container + ".utoc")) ||
           !is_present_file(planned.cache_dir / (planned.container + ".ucas"));
}

bool paks_files_missing(const fs::path& paks_dir, const PlannedContainer& planned) {
    for (const auto& name : container_file_names(planned.paks_name)) {
        if (!is_present_file(paks_dir / name)) return true;
    }
    return false;
}

std::string game_relative_container_path(std::string_view base_name) {
    return fmt::format("{}{}.pak", game_paks_prefix, base_name);
}

// Strips every leading prefix and every trailing ".pak", so a path wrapped twice still gives the
// bare name: "x.pak.pak" becomes "x". The loop needs a non-empty game_paks_prefix, as an empty one
// would match forever without shortening the path.
std::string container_base_name(std::string_view path) {
    while (path.starts_with(game_paks_prefix))
        path.remove_prefix(game_paks_prefix.size());
    while (path.ends_with(".pak"))
        path.remove_suffix(4);
    return std::string(path);
}

namespace detail {

tl::expected<std::uint64_t, std::string> copy_replacing(const fs::path& source,
                                                        const fs::path& target) {
    auto copied = files::copy_replacing(source, target);
    if (!copied) {
        return tl::make_unexpected(
            fmt::format("{}: {}", game::path_text(copied.error().file), copied.error().text));
    }
    return *copied;
}

// Not recursive: code that already holds it must call apply_hub_state_held, since apply_hub_state
// would lock it a second time.
std::mutex& mirror_mutex() {
    static std::mutex mutex;
    return mutex;
}

tl::expected<void, std::string> apply_hub_state_held(const HubState& state) {
    auto paks = find_paks_dir();
    if (!paks) return tl::make_unexpected(paks.error());
    auto plan = plan_hub_containers(state);
    if (!plan) return tl::make_unexpected(plan.error());
    if (auto unique = check_unique_names(*plan); !unique) return unique;

    auto placed = launcher_placed_names(*paks);
    if (!placed) return tl::make_unexpected(placed.error());
    // From here until every planned container is in place, the folder is in doubt.
    std::vector<std::string> names;
    for (const auto& planned : *plan)
        names.push_back(planned.paks_name);
    // Every error return below leaves the journal begun, because only finish_whole_mirror at the
    // end closes it.
    if (auto begun = begin_whole_mirror(std::move(names)); !begun) return begun;
    // All marked entries go, even those the plan places again, so containers of mods now disabled
    // or renumbered do not stay behind.
    for (const auto& name : *placed) {
        if (auto removed = platform::remove_unless_held(*paks / name, game::game_holds_files);
            !removed) {
            return tl::make_unexpected(fmt::format("Cannot remove {}: {}. Is the game running?",
                                                   text::lossy_utf8(name), removed.error()));
        }
    }

    for (const auto& planned : *plan) {
        for (std::string_view extension : {".utoc", ".ucas"}) {
            auto copied =
                copy_replacing(planned.cache_dir / (planned.container + std::string(extension)),
                               *paks / (planned.paks_name + std::string(extension)));
            // Nothing is rolled back here: the old entries are already gone and earlier containers
            // of the plan stay in place. Applying the state again starts over from the removal.
            if (!copied) {
                return tl::make_unexpected(fmt::format("{}: {}", planned.slug, copied.error()));
            }
            transfer_add_written(*copied);
        }
        // Through a temporary renamed over the entry: never a torn pak, never a write through a
        // link at its name.
        const auto pak = ue_iostore::write_companion_pak(planned.paks_name);
        const fs::path pak_path = *paks / (planned.paks_name + ".pak");
        auto written = files::write_atomic(
            pak_path, std::string_view(reinterpret_cast<const char*>(pak.data()), pak.size()),
            files::document_mode, files::Flush::skip);
        if (!written) {
            return tl::make_unexpected(fmt::format("{}: {}: {}", planned.slug,
                                                   game::path_text(pak_path), written.error()));
        }
    }
    // The folder stays in doubt until the maps match the state too: with no mod left to look
    // at, the launch check takes the maps out only while the journal says so.
    if (auto registered = register_hub_maps_held(state, *paks); !registered) return registered;
    return finish_whole_mirror();
}

}  // namespace detail

tl::expected<void, std::string> apply_hub_state(const HubState& state) {
    HubChangeScope scope;
    if (auto held = hold_hub_change_lock(); !held) return held;
    std::lock_guard guard(detail::mirror_mutex());
    return detail::apply_hub_state_held(state);
}

}  // namespace talvorn::hub
