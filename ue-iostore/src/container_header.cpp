/*
 * Lays out a container's package table in memory and turns it into bytes. build_container_header
 * fills the id list and one store blob, in which fixed 16-byte entries come first and all import
 * lists follow. serialize_container_header copies that blob unchanged, which works because the
 * offsets inside it are relative to the entries and not to the output.
 */
#include "ue_iostore/container_header.hpp"

#include <cstddef>

#include "talvorn/encoding/bytes.hpp"

namespace ue_iostore {

using talvorn::bytes::put_u32;
using talvorn::bytes::put_u64;

ContainerHeader build_container_header(std::uint64_t container_id,
                                       const std::vector<PackageDescription>& packages) {
    ContainerHeader h;
    h.container_id = container_id;
    h.package_ids.reserve(packages.size());
    std::size_t total_imports = 0;
    for (const PackageDescription& p : packages) {
        h.package_ids.push_back(p.package_id);
        total_imports += p.imports.size();
    }
    const std::size_t n = packages.size();
    h.store_entries.reserve(16 * n + 8 * total_imports);
    // Package P's import list starts at 16 N + 8 (imports before P); its entry holds the
    // distance from the entry's own start (16 P).
    std::size_t list_start = 16 * n;
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t k = packages[p].imports.size();
        put_u32(h.store_entries, static_cast<std::uint32_t>(k));
        // With two packages importing one and two ids, the entries take 32 bytes: the first stores
        // 32, the second 32 + 8 - 16 = 24. A package without imports stores 0.
        put_u32(h.store_entries, k == 0 ? 0 : static_cast<std::uint32_t>(list_start - 16 * p));
        put_u64(h.store_entries, 0);
        list_start += 8 * k;
    }
    // The lists must follow in the same package order that list_start assumed above.
    for (const PackageDescription& p : packages) {
        for (std::uint64_t id : p.imports)
            put_u64(h.store_entries, id);
    }
    h.closing.assign(24, 0);
    return h;
}

std::vector<std::uint8_t> serialize_container_header(const ContainerHeader& header) {
    std::vector<std::uint8_t> out;
    // 24 covers the fixed fields: signature, version, container id and two counts, 4 + 4 + 8 + 4 +
    // 4.
    out.reserve(24 + 8 * header.package_ids.size() + header.store_entries.size() +
                header.closing.size());
    put_u32(out, CONTAINER_HEADER_SIGNATURE);
    put_u32(out, header.version);
    put_u64(out, header.container_id);
    put_u32(out, static_cast<std::uint32_t>(header.package_ids.size()));
    for (std::uint64_t id : header.package_ids)
        put_u64(out, id);
    // This is the byte size of entries and import lists together, not a number of entries.
    put_u32(out, static_cast<std::uint32_t>(header.store_entries.size()));
    out.insert(out.end(), header.store_entries.begin(), header.store_entries.end());
    out.insert(out.end(), header.closing.begin(), header.closing.end());
    return out;
}

}  // namespace ue_iostore
