#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvorn::hub {

// A file member that the installer kept from a downloaded hub archive: its name exactly as the
// archive reader gives it (raw bytes, "/" separators kept) and its whole content. Directory
// entries and names containing ".." are left out before any member becomes one of these.
struct ArchiveMember {
    std::string name;
    std::vector<std::uint8_t> content;

    friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

}  // namespace talvorn::hub
