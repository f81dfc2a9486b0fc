#pragma once

#include <cstdint>
#include <vector>

namespace ue_iostore {

// A package of a container and the ids of the packages it imports.
struct PackageDescription {
    std::uint64_t package_id = 0;
    std::vector<std::uint64_t> imports;
};

// The container-header chunk's record: the container's packages in input order, one 16-byte
// store entry per package followed by the import lists, then 24 zero closing bytes.
struct ContainerHeader {
    std::uint32_t version = 4;
    std::uint64_t container_id = 0;
    std::vector<std::uint64_t> package_ids;
    std::vector<std::uint8_t> store_entries;
    std::vector<std::uint8_t> closing;
};

inline constexpr std::uint32_t CONTAINER_HEADER_SIGNATURE = 0x496F436E;

ContainerHeader build_container_header(std::uint64_t container_id,
                                       const std::vector<PackageDescription>& packages);

// The chunk bytes: 48 + 8 N + (store entry bytes) long.
std::vector<std::uint8_t> serialize_container_header(const ContainerHeader& header);

}  // namespace ue_iostore
