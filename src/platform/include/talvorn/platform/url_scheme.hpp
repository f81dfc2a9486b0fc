#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace talvorn::platform {

// The current user's registration of a URL scheme with the desktop: a desktop entry
// "<identifier>.desktop" in <data base>/applications that runs the executable with the link, and
// the default-handler line for "x-scheme-handler/<scheme>" in <config base>/mimeapps.list.
struct UrlSchemeRegistry {
    std::filesystem::path applications_dir;  // usually $XDG_DATA_HOME/applications
    std::filesystem::path mimeapps_list;     // usually $XDG_CONFIG_HOME/mimeapps.list
    std::string identifier;                  // names the desktop entry
    std::string scheme;

    // The registry of the current user's desktop folders; fails when neither HOME nor the XDG
    // folders can be had.
    static tl::expected<UrlSchemeRegistry, std::string> for_user(std::string identifier,
                                                                 std::string scheme);

    // Whether the scheme's default handler is our entry and the entry runs exactly this
    // executable. A missing file counts as not registered; an unreadable one is an error.
    tl::expected<bool, std::string> is_registered_to(const std::filesystem::path& executable) const;

    // Writes the entry and the default-handler line, keeping every other line of mimeapps.list.
    tl::expected<void, std::string> register_for(const std::filesystem::path& executable) const;

    std::filesystem::path desktop_entry() const;
};

// The Exec line of a desktop entry that runs `executable` with one URL: the path quoted by the
// desktop-entry rules (", `, $ and \ escaped inside the quotes, % doubled), then " %u".
std::string desktop_exec_line(const std::filesystem::path& executable);

}  // namespace talvorn::platform
