#pragma once

// Archive bytes changed after writing, for members the archive writer cannot make.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvorn::testing {

// `size` bytes that no compressor shrinks (a fixed pseudo-random run), so an archive holding them
// is at least as long as they are.
inline std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t seed = 1;
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The archive with every "@" in its member names (local and central headers) turned into a
// NUL, which the writer cannot store.
inline std::vector<std::uint8_t> with_nul(std::vector<std::uint8_t> archive) {
    for (std::size_t at = 0; at + 4 <= archive.size(); ++at) {
        const std::uint32_t signature = archive[at] | archive[at + 1] << 8 | archive[at + 2] << 16 |
                                        std::uint32_t(archive[at + 3]) << 24;
        std::size_t name = 0, length = 0;
        if (signature == 0x04034b50 && at + 30 <= archive.size()) {
            name = at + 30;
            length = archive[at + 26] | archive[at + 27] << 8;
        } else if (signature == 0x02014b50 && at + 46 <= archive.size()) {
            name = at + 46;
            length = archive[at + 28] | archive[at + 29] << 8;
        } else {
            continue;
        }
        for (std::size_t i = name; i < name + length && i < archive.size(); ++i) {
            if (archive[i] == '@') archive[i] = 0;
        }
    }
    return archive;
}

// The archive with the uncompressed size of every member, in its local header, its central
// record and any data descriptor, set to `size`: a member that lies about what it inflates to.
inline std::vector<std::uint8_t> with_declared_size(std::vector<std::uint8_t> archive,
                                                    std::uint32_t size) {
    const auto u32 = [&](std::size_t at) {
        return std::uint32_t(archive[at]) | std::uint32_t(archive[at + 1]) << 8 |
               std::uint32_t(archive[at + 2]) << 16 | std::uint32_t(archive[at + 3]) << 24;
    };
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i)
            archive[at + i] = std::uint8_t(size >> (8 * i));
    };
    for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
        switch (u32(at)) {
            case 0x04034b50:
                put(at + 22);
                break;
            case 0x08074b50:
                put(at + 12);
                break;
            case 0x02014b50:
                put(at + 24);
                break;
            default:
                break;
        }
    }
    return archive;
}

}  // namespace talvorn::testing
