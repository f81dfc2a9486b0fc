#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/container.hpp"
#include "ue_iostore/container_header.hpp"
#include "ue_iostore/toc.hpp"

namespace rizu_pack {

// The registration container: base name, container id and the marker that keeps the program's
// own containers out of the sources.
inline constexpr std::string_view kRegistrationContainerName = "pakchunk996-TALVORNREG_P";
inline constexpr std::uint64_t kRegistrationContainerId = 0x54414C564F524E00;
inline constexpr std::string_view kOwnContainerMarker = "TALVORNREG";

// One chunk to replace: its new bytes under the chunk id of `entry` in the source container.
// `recorded_size` is the size the package's header chunk records for it; a payload of another
// length gets that record patched.
struct ContainerPayload {
    std::string object_path;  // names the payload in messages
    std::vector<std::uint8_t> bytes;
    ue_iostore::ChunkEntry entry;
    std::uint64_t recorded_size = 0;
};

// One packed chunk, as verification expects to read it back.
struct ExpectedChunk {
    ue_iostore::ChunkId id;
    std::vector<std::uint8_t> bytes;
};

// The built container: `.utoc` and `.ucas` bytes, and its chunks in packing order.
struct RegistrationContainer {
    std::vector<std::uint8_t> toc;
    std::vector<std::uint8_t> cas;
    std::vector<ExpectedChunk> chunks;
};

// Builds the container in memory from the payloads, with the TOC of `source` (read afresh from
// its `.utoc`) as the template and the fixed container id. A non-empty `packages` list puts a
// container-header chunk first. Writes nothing. Errors: "nothing to pack", "{}: {}" (source
// `.utoc` path, container error), "{}: chunk not found in its container index", and the texts of
// the blob-size patch ("{}: no package chunk beside the payload", "{}: package chunk missing
// from the container", "{}: expected exactly one copy of the blob size in the package header,
// found {}", "{}: {}" for its read, "{}: blob sizes of 4 GiB or more are not patched"), each with
// the payload's object path.
tl::expected<RegistrationContainer, std::string> build_registration_container(
    const ue_iostore::Container& source, std::span<const std::filesystem::path> hints,
    std::span<const ContainerPayload> payloads,
    std::span<const ue_iostore::PackageDescription> packages);

// Proves a written container: its TOC has no overflow entries, every expected chunk resolves
// through the perfect hash, and every chunk reads back (from the `.ucas` beside `utoc_path`)
// byte for byte. Reads only. Errors: "{}: {}" (`utoc_path`, container error), "{} chunk(s)
// landed in the overflow list; no shipped container uses it and the game does not read it",
// "chunk {} does not resolve through the perfect hash", "chunk {} missing from the written
// container", "chunk {} read back {} bytes that do not match the {} packed"; a chunk shows as
// its 64-bit id, "0x" and 16 lowercase hex digits.
tl::expected<void, std::string> write_and_verify_container(
    const std::filesystem::path& utoc_path, std::span<const std::filesystem::path> hints,
    std::span<const ExpectedChunk> chunks);

// Whether a container is the program's own: its `.utoc` path holds "TALVORNREG" anywhere.
bool skip_own_container(const ue_iostore::Container& container);

}  // namespace rizu_pack
