#pragma once

#include "talvorn/platform/page_bridge.hpp"

namespace talvorn::platform {

// Opens addresses with the desktop's default handler (GIO), and shows a file in the file
// manager through the org.freedesktop.FileManager1 ShowItems call on the session bus, falling
// back to opening the folder that holds it (a folder itself is opened) when there is no session
// bus or no file manager answers. Main thread.
class DesktopOpener : public OpenerService {
  public:
    tl::expected<void, std::string> open_url(const std::string& address) override;
    tl::expected<void, std::string> reveal(const std::string& path) override;
};

}  // namespace talvorn::platform
