#pragma once

// The mirror of the active profile into the game's pak folder.
//
// The hub cache keeps the IoStore containers (`.utoc` and `.ucas`) of every installed hub mod;
// the game sees exactly those of the mods enabled in the active profile, in the profile's order.
// The container plan lists them with the name each gets in the pak folder (its Paks name), and
// the mirror removes every container the launcher placed earlier, copies the planned ones in with
// a fresh companion `.pak`, and then brings the map registration up to date (hub_maps.hpp).
//
// The mirror, the map registration and the launch check share one process-wide lock, so two
// commands never rewrite the pak folder or the maps folder at once.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/game/game_paths.hpp"
#include "talvorn/hub/hub_state.hpp"

namespace talvorn::hub {

// The word every launcher-placed file of the pak folder carries in its name, hyphens included;
// nothing else in the pak folder is touched by the mirror.
using game::hub_container_marker;

// Game-relative paths of containers, as a running game addresses them.
inline constexpr std::string_view game_paks_prefix = "../../../Duvivorar/Content/Paks/";

// One container of the plan.
struct PlannedContainer {
    std::string slug;
    // The mod's cache folder (`release_cache_dir` of its record).
    std::filesystem::path cache_dir;
    // The container's base name as the record lists it.
    std::string container;
    // "pakchunk{chunk}-TALVORNHUB-{sanitised slug}-{index}_P".
    std::string paks_name;

    friend bool operator==(const PlannedContainer&, const PlannedContainer&) = default;
};

// The profile whose name equals the state's `active` (the first of several), or null.
const Profile* active_profile(const HubState& state);

// The game's pak folder: the detected root joined with "Duvivorar/Content/Paks". Errors: "Game
// not found. Install Halo Campaign Evolved first." and "Paks directory not found: {path}" when
// nothing can be examined there (any kind of entry is accepted). Any thread.
tl::expected<std::filesystem::path, std::string> find_paks_dir();

// The text with every character dropped that is not an ASCII letter, ASCII digit or hyphen.
std::string sanitize_slug(std::string_view slug);

// The plan of the active profile: its enabled entries in order, each entry's containers in the
// record's order. The n-th enabled entry (from 0) numbers its containers 900 + min(n, 99),
// except a container named "pakchunk" + digits whose cached `.utoc` holds a chunk of type 8
// (shader code), which keeps its own number. Reads cached `.utoc` files only; writes nothing.
// Errors: "Active profile missing", "{slug} is in the profile but not installed", and the text
// of `release_cache_dir` for a record whose release id is no plain path segment.
tl::expected<std::vector<PlannedContainer>, std::string> plan_hub_containers(const HubState& state);

// The pak-folder files of a Paks name: ".utoc", ".ucas" and ".pak" appended, in this order.
std::array<std::string, 3> container_file_names(std::string_view paks_name);

// What the mirror and the checks of cached files count as a file: a path whose attributes can be
// read (links followed) and that is not a folder. Any thread.
bool is_present_file(const std::filesystem::path& path);

// Whether the cached `.utoc` or `.ucas` of a planned container is not a present file.
bool cache_files_missing(const PlannedContainer& planned);

// Whether any of the three pak-folder files of a planned container is not a present file.
bool paks_files_missing(const std::filesystem::path& paks_dir, const PlannedContainer& planned);

// "../../../Duvivorar/Content/Paks/{base}.pak".
std::string game_relative_container_path(std::string_view base_name);
// The base name in a game-relative path: every leading copy of the prefix and every trailing
// ".pak" removed.
std::string container_base_name(std::string_view game_relative_path);

// Mirrors the state into the pak folder and registers its map packs. Holds the hub change lock
// (waiting as the thread's outermost change scope says) and the mirror lock. Before anything is
// deleted, the plan is made and checked: two planned containers with one Paks name fail with
// "{slug} and {slug} would both be placed as {paks name}; switch one of them off". Then the
// mirror journal records the plan (its write error is answered, and nothing is touched), every
// pak-folder entry whose name contains "-TALVORNHUB-" is deleted ("Cannot remove {name}: {I/O
// text}. Is the game running?"; while a game process runs it holds every file, so the first such
// deletion fails and the folder is left as it was), each planned `.utoc` and `.ucas` is copied
// from the cache ("{slug}: {I/O text}"), the bytes copied counting as written in the thread's
// transfer record, and its companion `.pak` is written ("{slug}: {I/O text}"); then the journal
// is removed, and last the map registration runs and its text is answered. Further errors: those
// of `find_paks_dir`, `plan_hub_containers` and the listing's I/O text. Nothing is rolled back: a
// failure leaves the folder as far as it got with the journal in place, so the launch check
// mirrors again.
tl::expected<void, std::string> apply_hub_state(const HubState& state);

}  // namespace talvorn::hub
