#include "support/small_disk.hpp"

#include <sys/mount.h>

#include <string>

namespace talvorn::testing {

SmallDisk::SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ =
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // Detached, so a file a test still holds open does not keep the mount.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace talvorn::testing
