#include "talvorn/platform/url_scheme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

namespace {

// Reads a whole text file; a missing file is empty and `missing` is set.
tl::expected<std::string, std::string> read_optional(const std::filesystem::path& path,
                                                     bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return std::string();
        }
        return tl::make_unexpected(os_error_text(errno));
    }
    std::string out;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return tl::make_unexpected(os_error_text(e));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

tl::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                             const std::string& bytes) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    auto temporary = path;
    temporary += fmt::format(".tmp{}", ::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    std::string_view left = bytes;
    while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return tl::make_unexpected(os_error_text(e));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        return tl::make_unexpected(os_error_text(e));
    }
    return {};
}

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

tl::expected<bool, std::string> UrlSchemeRegistry::is_registered_to(
    const std::filesystem::path& executable) const {
    bool missing = false;
    auto mimeapps = read_optional(mimeapps_list, missing);
    if (!mimeapps) return tl::make_unexpected(mimeapps.error());
    if (missing) return false;
    const std::string key = "x-scheme-handler/" + scheme;
    bool in_defaults = false;
    std::optional<std::string> handler;
    for (const auto& raw : split_lines(*mimeapps)) {
        std::string line = trim_blanks(raw);
        if (!line.empty() && line.front() == '[') {
            in_defaults = line == "[Default Applications]";
            continue;
        }
        if (!in_defaults || handler) continue;
        std::size_t eq = line.find('=');
        if (eq != std::string::npos && trim_blanks(line.substr(0, eq)) == key) {
            std::string value = trim_blanks(line.substr(eq + 1));
            handler = value.substr(0, value.find(';'));
        }
    }
    if (!handler || *handler != identifier + ".desktop") return false;

    auto entry = read_optional(desktop_entry(), missing);
    if (!entry) return tl::make_unexpected(entry.error());
    if (missing) return false;
    const std::string exec = "Exec=" + desktop_exec_line(executable);
    for (const auto& line : split_lines(*entry)) {
        if (line.rfind("Exec=", 0) == 0) return line == exec;
    }
    return false;
}

tl::expected<void, std::string> UrlSchemeRegistry::register_for(
    const std::filesystem::path& executable) const {
    if (executable.string().find_first_of("\n\r") != std::string::npos) {
        return tl::make_unexpected(std::string("the executable's path holds a line break"));
    }
    std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName=TALVORN Launcher\nComment=URL:{} protocol\n"
        "Exec={}\nNoDisplay=true\nTerminal=false\nMimeType=x-scheme-handler/{};\n",
        identifier, desktop_exec_line(executable), scheme);
    if (auto written = replace_file(desktop_entry(), entry); !written) return written;

    bool missing = false;
    auto mimeapps = read_optional(mimeapps_list, missing);
    if (!mimeapps) return tl::make_unexpected(mimeapps.error());
    const std::string key = "x-scheme-handler/" + scheme;
    const std::string wanted = key + "=" + identifier + ".desktop";
    std::vector<std::string> lines = split_lines(*mimeapps);
    std::vector<std::string> out;
    bool in_defaults = false;
    bool placed = false;
    bool saw_defaults = false;
    for (const auto& raw : lines) {
        std::string line = trim_blanks(raw);
        if (!line.empty() && line.front() == '[') {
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
                if (!placed) out.push_back(wanted);
                placed = true;
                continue;
            }
        }
        out.push_back(raw);
    }
    if (in_defaults && !placed) {
        out.push_back(wanted);
        placed = true;
    }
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
