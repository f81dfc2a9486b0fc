#pragma once

// Companion tools: separate programs that the maker publishes on the release server. The set of
// tools is the built-in table; each tool lives in `tools/<id>` in the data folder with its one
// executable and the install record `installed.json`. No lock is taken: the state lives only in
// the tool folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/build_config.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/game/detection.hpp"
#include "talvorn/game/process_launcher.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::game {

struct BuiltinTool {
    std::string_view id;
    std::string_view name;
    std::string_view description;
};

inline constexpr BuiltinTool builtin_tools[] = {
    {"tag-editor", "TALVORN Tag Editor",
     "Browse and edit the Rizu tags and textures inside your installed game."},
};

// The release server's description of a tool's latest build.
struct ToolManifest {
    std::string version;
    std::string exe;  // one plain file name inside the tool folder
    std::string url;
    std::string sha256;  // hex digits, either case
    std::uint64_t size = 0;

    friend bool operator==(const ToolManifest&, const ToolManifest&) = default;
};

// The install record `tools/<id>/installed.json`.
struct Installed {
    std::string version;
    std::string exe;

    friend bool operator==(const Installed&, const Installed&) = default;
};

// One row of `get_tools`.
struct ToolInfo {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> installed_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::uint64_t size = 0;
    std::optional<std::string> error;

    friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

// Payload of the event "tool-progress".
struct ToolProgress {
    std::string id;
    std::string stage;
    std::string message;
    float percent = 0;
};

// Where the tool manifests are fetched: the release server's root (the tools lie under
// "{root}/tools"), and the most bytes a download may have, since it is held in memory whole.
struct ToolServer {
    std::string release_root = build::release_root;
    std::uint64_t max_download_bytes = std::uint64_t{2} << 30;  // 2 GiB
};

// `tools/<id>` in the data folder (no file system access).
std::filesystem::path tool_dir(std::string_view id);
std::filesystem::path installed_record_path(std::string_view id);

// The valid install record: it parses, its `exe` is one plain file name and that file exists in
// the tool folder as a regular file. Otherwise none.
std::optional<Installed> read_tool_record(std::string_view id);

// The latest manifest of a tool, or the error text. A manifest whose `exe` is not one plain file
// name is refused.
tl::expected<ToolManifest, std::string> fetch_tool_manifest(std::string_view id,
                                                            const ToolServer& server = {});

// Command bodies.

// One row per table entry, in table order; never fails (fetch errors go into the rows).
tl::expected<std::vector<ToolInfo>, std::string> get_tools(const ToolServer& server = {});

// Downloads the latest build, checks it against the manifest's SHA-256, and only then writes it
// into the tool folder and records it. Pushes "tool-progress" events to `app` (when given) and the
// byte counts to the calling thread's transfer record, if any. Any thread; the command layer runs
// it inside the task's transfer scope when the page gave a task id.
tl::expected<void, std::string> install_tool(const std::string& id, AppHandle* app,
                                             const ToolServer& server = {});

// Starts the installed tool from its folder, with `TALVORN_GAME_DIR` set to the detected game
// root when there is one; never waits for it.
tl::expected<void, std::string> launch_tool(const std::string& id,
                                            ProcessLauncher& launcher = system_process_launcher(),
                                            const GameSearch& search = default_game_search());

// Removes the tool folder; a tool that was never installed is no error.
tl::expected<void, std::string> uninstall_tool(const std::string& id);

}  // namespace talvorn::game

template <>
struct talvorn::json::Schema<talvorn::game::ToolManifest> {
    using T = talvorn::game::ToolManifest;
    static constexpr std::string_view name = "ToolManifest";
    static constexpr auto fields() {
        return std::make_tuple(json::required("version", &T::version),
                               json::required("exe", &T::exe), json::required("url", &T::url),
                               json::required("sha256", &T::sha256),
                               json::required("size", &T::size));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::Installed> {
    using T = talvorn::game::Installed;
    static constexpr std::string_view name = "Installed";
    static constexpr auto fields() {
        return std::make_tuple(json::required("version", &T::version),
                               json::required("exe", &T::exe));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::ToolInfo> {
    using T = talvorn::game::ToolInfo;
    static constexpr std::string_view name = "ToolInfo";
    static constexpr auto fields() {
        return std::make_tuple(json::required("id", &T::id), json::required("name", &T::name),
                               json::required("description", &T::description),
                               json::optional("installed_version", &T::installed_version),
                               json::optional("latest_version", &T::latest_version),
                               json::required("update_available", &T::update_available),
                               json::required("size", &T::size),
                               json::optional("error", &T::error));
    }
};

template <>
struct talvorn::json::Schema<talvorn::game::ToolProgress> {
    using T = talvorn::game::ToolProgress;
    static constexpr std::string_view name = "ToolProgress";
    static constexpr auto fields() {
        return std::make_tuple(json::required("id", &T::id), json::required("stage", &T::stage),
                               json::required("message", &T::message),
                               json::required("percent", &T::percent));
    }
};
