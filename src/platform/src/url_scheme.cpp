/*
 * Makes a program the user's handler for a URL scheme on a freedesktop desktop, and checks whether
 * it is. Two files must agree: a desktop entry whose Exec line starts the program, and
 * mimeapps.list, whose default for the scheme names that entry. register_for writes both and
 * is_registered_to reads both, with the same quoting from desktop_exec_line, so a change there can
 * make entries written earlier look unregistered.
 */
#include "talvorn/platform/url_scheme.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "talvorn/files/files.hpp"
#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

namespace {

// Reads a whole text file; a missing file is none.
tl::expected<std::optional<std::string>, std::string> read_optional(
    const std::filesystem::path& path) {
    auto text = files::read_if_exists(path);
    if (!text) return tl::make_unexpected(std::move(text.error().text));
    return std::move(*text);
}

// Replaces a file whole, creating its folder first (a folder that cannot be made shows in the
// write's error).
tl::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                             const std::string& bytes) {
    (void)files::create_dirs(path.parent_path());
    return files::write_atomic(path, bytes);
}

// "a\r\n\nb\n" gives "a", "" and "b": empty lines are kept, and the line break at the end adds
// none.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string trim_blanks(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Gives the value of an Exec key: the path in quotes, then %u, which the desktop replaces with the
// URL. "/opt/50%/app" becomes "/opt/50%%/app" inside the quotes, since a single % would start a
// field code.
std::string desktop_exec_line(const std::filesystem::path& executable) {
    std::string quoted = "\"";
    for (char c : executable.string()) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '`':
                quoted += "\\`";
                break;
            case '$':
                quoted += "\\$";
                break;
            // A backslash is escaped for the quoting and again for the string value.
            case '\\':
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += "\" %u";
    return quoted;
}

tl::expected<UrlSchemeRegistry, std::string> UrlSchemeRegistry::for_user(std::string identifier,
                                                                         std::string scheme) {
    auto data = user_data_base();
    auto config = user_config_base();
    if (!data || !config) {
        return tl::make_unexpected(std::string("the user's desktop folders are not known"));
    }
    return UrlSchemeRegistry{*data / "applications", *config / "mimeapps.list",
                             std::move(identifier), std::move(scheme)};
}

std::filesystem::path UrlSchemeRegistry::desktop_entry() const {
    return applications_dir / (identifier + ".desktop");
}

// A missing file or key is a plain no; only a file that cannot be read is an error. The scheme's
// default is checked first, then the first Exec line of this identifier's entry, which must equal
// what register_for would write for this executable.
tl::expected<bool, std::string> UrlSchemeRegistry::is_registered_to(
    const std::filesystem::path& executable) const {
    auto mimeapps = read_optional(mimeapps_list);
    if (!mimeapps) return tl::make_unexpected(mimeapps.error());
    if (!*mimeapps) return false;
    const std::string key = "x-scheme-handler/" + scheme;
    bool in_defaults = false;
    std::optional<std::string> handler;
    for (const auto& raw : split_lines(**mimeapps)) {
        std::string line = trim_blanks(raw);
        if (!line.empty() && line.front() == '[') {
            // Any other header ends the section, so the same key under "[Added Associations]" does
            // not count.
            in_defaults = line == "[Default Applications]";
            continue;
        }
        if (!in_defaults || handler) continue;
        std::size_t eq = line.find('=');
        if (eq != std::string::npos && trim_blanks(line.substr(0, eq)) == key) {
            std::string value = trim_blanks(line.substr(eq + 1));
            // The value may list several entries: of "a.desktop;b.desktop" only "a.desktop" is
            // compared.
            handler = value.substr(0, value.find(';'));
        }
    }
    if (!handler || *handler != identifier + ".desktop") return false;

    auto entry = read_optional(desktop_entry());
    if (!entry) return tl::make_unexpected(entry.error());
    if (!*entry) return false;
    const std::string exec = "Exec=" + desktop_exec_line(executable);
    for (const auto& line : split_lines(**entry)) {
        if (line.rfind("Exec=", 0) == 0) return line == exec;
    }
    return false;
}

tl::expected<void, std::string> UrlSchemeRegistry::register_for(
    const std::filesystem::path& executable) const {
    // A line break would end the Exec line early and turn the rest of the path into a line of its
    // own.
    if (executable.string().find_first_of("\n\r") != std::string::npos) {
        return tl::make_unexpected(std::string("the executable's path holds a line break"));
    }
    std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName=TALVORN Launcher\nComment=URL:{} protocol\n"
        "Exec={}\nNoDisplay=true\nTerminal=false\nMimeType=x-scheme-handler/{};\n",
        identifier, desktop_exec_line(executable), scheme);
    // Written before mimeapps.list, so that the list is not pointed at an entry this call failed
    // to write.
    if (auto written = replace_file(desktop_entry(), entry); !written) return written;

    auto mimeapps = read_optional(mimeapps_list);
    if (!mimeapps) return tl::make_unexpected(mimeapps.error());
    const std::string key = "x-scheme-handler/" + scheme;
    const std::string wanted = key + "=" + identifier + ".desktop";
    std::vector<std::string> lines = split_lines(mimeapps->value_or(std::string()));
    std::vector<std::string> out;
    bool in_defaults = false;
    bool placed = false;
    bool saw_defaults = false;
    // Other lines are carried over untrimmed and in order, while placed keeps wanted from going in
    // twice.
    for (const auto& raw : lines) {
        std::string line = trim_blanks(raw);
        if (!line.empty() && line.front() == '[') {
            // The section ended without the key, so wanted goes in just before the next header.
            if (in_defaults && !placed) {
                out.push_back(wanted);
                placed = true;
            }
            in_defaults = line == "[Default Applications]";
            saw_defaults = saw_defaults || in_defaults;
            out.push_back(raw);
            continue;
        }
        if (in_defaults) {
            std::size_t eq = line.find('=');
            if (eq != std::string::npos && trim_blanks(line.substr(0, eq)) == key) {
                // The key's line gives way to wanted, whatever handlers it listed; once wanted is
                // placed, further lines with the key are dropped.
                if (!placed) out.push_back(wanted);
                placed = true;
                continue;
            }
        }
        out.push_back(raw);
    }
    // The section was the last one, so no header came to trigger the insertion in the loop.
    if (in_defaults && !placed) {
        out.push_back(wanted);
        placed = true;
    }
    // An empty or missing file ends up with just the header and wanted. Otherwise a blank line
    // sets the new section apart, unless the text already ends with one.
    if (!saw_defaults) {
        if (!out.empty() && !out.back().empty()) out.push_back("");
        out.push_back("[Default Applications]");
        out.push_back(wanted);
    }
    std::string text;
    for (const auto& line : out)
        text += line + "\n";
    return replace_file(mimeapps_list, text);
}

}  // namespace talvorn::platform
