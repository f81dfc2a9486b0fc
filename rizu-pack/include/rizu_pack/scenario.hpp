#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rizu_pack/map_pack.hpp"
#include "rizu_pack/registration_container.hpp"
#include "ue_asset/usmap.hpp"
#include "ue_asset/zen.hpp"
#include "ue_iostore/container.hpp"

namespace rizu_pack {

inline constexpr std::string_view kScenarioTablePath = "/Game/Blueprints/Campaign/DT_Scenarios";
inline constexpr std::string_view kCampaignAssetPath =
    "/Game/Blueprints/Campaign/DA_FirstPlayableCampaign";
inline constexpr std::string_view kScenarioRowStruct = "RizuScenarioDataTableRow";

// A package found by object path: the position of its container in the list searched, its
// chunk's entry there and the chunk's bytes.
struct ResolvedPackage {
    std::size_t container = 0;
    ue_iostore::ChunkEntry entry;
    std::vector<std::uint8_t> bytes;
};

// The edited packages packed as the registration container, its base name and the log lines.
struct RegistrationBuild {
    RegistrationContainer container;
    std::string name;
    std::vector<std::string> log;
};

// Finds a package by object path: leading "/Game/" parts removed and ".uasset" appended, the
// first container (in list order) with a directory-index path ending so; within a container the
// smallest such path (byte order) is taken, so the choice does not depend on hash-map order.
// Errors: "{} is not in any container", "{}: {} names chunk {} of {}" (a directory entry past
// the container's chunk list), or the chunk read's container error text.
tl::expected<ResolvedPackage, std::string> resolve_package(
    std::span<const ue_iostore::Container> containers, std::span<const std::filesystem::path> hints,
    std::string_view object_path);

// The MapGuid of a map code: FNV-1a 64 of "TALVORN map " and the upper-cased code, once from the
// standard offset basis and once from it with its halves swapped, both little-endian.
std::array<std::uint8_t, 16> derive_map_guid(std::string_view code);

// The unversioned slot of a property in a struct's schema (its supers included). Error: "{} has
// no property {}".
tl::expected<std::uint16_t, std::string> find_property_slot(const ue_asset::Usmap& usmap,
                                                            std::string_view struct_name,
                                                            std::string_view property_name);

// Adds one scenario row per registration to the game's scenario table (a copy of its `from`
// row with the code, a MapGuid derived from it and the given title, description and level) and
// one row handle per registration to the campaign asset's ScenarioList, then packs both rebuilt
// packages as the registration container, under their chunk ids in the container that holds
// them. `containers` are in the driver's order, the program's own already left out. Reads the
// containers; writes nothing. Every failure is one complete text and discards all edits; in the
// order of the checks: "nothing to register", "{} is not in any container", "{} export 0 is a
// {}", "the row codec does not round-trip {}", "{}: row {} has name index {}; the name map holds
// {}", "{} already has a row named {}", "{} has no row named {}", "{} has no property {}",
// "world {} is not an object path (/Game/Path/Leaf.Leaf)", "the table and the campaign asset
// live in different containers", "ScenarioList is {}", "the last ScenarioList entry is {}", and
// the texts of the container, package, property and container-build layers unchanged. The log
// holds per registration its MapGuid and cloned-row lines, then the table line, then the
// ScenarioList line.
tl::expected<RegistrationBuild, std::string> register_scenarios(
    std::span<const ue_iostore::Container> containers, std::span<const std::filesystem::path> hints,
    const ue_asset::Usmap& usmap, const ue_asset::ScriptObjectMap& script_objects,
    std::span<const Registration> registrations);

}  // namespace rizu_pack
