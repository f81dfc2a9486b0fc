/*
 * Lists, installs, starts and removes the tools named in `builtin_tools`, each kept in its own
 * folder below the data folder. A manifest from the release server gives version, size, address
 * and checksum; the install downloads into memory, checks the digest, places the executable and
 * writes a small JSON record last. That record is the link between the operations: listing and
 * launching take a tool as installed only when the record reads well and its executable is
 * present. Failures travel back as text for the user, and progress goes out as events when an app
 * handle is given.
 */
#include "talvorn/game/tools.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/game/game_paths.hpp"

namespace talvorn::game {

namespace fs = std::filesystem;

namespace {

constexpr const char* record_file = "installed.json";
constexpr std::size_t read_block = 65536;
constexpr std::uint64_t reserve_cap = 268435456;  // 256 MiB
// A manifest is a handful of short texts; anything near this size is not one.
constexpr std::uint64_t max_manifest_bytes = 1 << 20;
constexpr double mebibyte = 1048576.0;

// Gives a pointer to the table entry itself, or null for an id that is not in the table; install,
// launch and uninstall refuse to go on when it is null.
const BuiltinTool* find_tool(std::string_view id) {
    for (const BuiltinTool& tool : builtin_tools) {
        if (tool.id == id) return &tool;
    }
    return nullptr;
}

std::string unknown_tool(std::string_view id) {
    return fmt::format("Unknown tool: {}", id);
}

// Without an app handle this does nothing, so an install can run with no one listening. `percent`
// is on a scale of 0 to 100.
void emit_tool_progress(AppHandle* app, std::string_view id, std::string_view stage,
                        std::string_view message, float percent) {
    if (app == nullptr) return;
    app->emit("tool-progress",
              json::to_compact_lossy(ToolProgress{std::string(id), std::string(stage),
                                                  std::string(message), percent}));
}

// Shared by the manifest request and the tool download, so both run under the same limit of 120
// seconds.
tl::expected<http::Client, std::string> tool_download_client() {
    http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(120);
    auto client = http::Client::create(options);
    if (!client) return tl::make_unexpected(fmt::format("HTTP client error: {}", client.error()));
    return std::move(*client);
}

// Whether a downloaded digest (lower-case hex) is the published one, written in either case.
bool same_digest(std::string_view published, std::string_view computed) {
    return published.size() == computed.size() && text::ascii_lower(published) == computed;
}

// Encoding the text as a JSON string puts it in quotes and escapes control characters, so an odd
// name stays readable inside an error message.
std::string quoted_text(std::string_view text) {
    return json::to_compact_lossy(std::string(text));
}

}  // namespace

// The id becomes a folder name just as given. The install, launch and uninstall functions look it
// up with `find_tool` before they use this path, and a new caller that writes or deletes here has
// to do the same.
fs::path tool_dir(std::string_view id) {
    return data_dir() / "tools" / std::string(id);
}

fs::path installed_record_path(std::string_view id) {
    return tool_dir(id) / record_file;
}

// Answers "is it installed" as well as "which version": a missing or unparsable record, an `exe`
// that is not one plain name, and an executable that is gone all give none, and callers cannot
// tell these cases apart.
std::optional<Installed> read_tool_record(std::string_view id) {
    auto text = files::read_text(installed_record_path(id));
    if (!text) return std::nullopt;
    auto record = json::read_text<Installed>(*text);
    // The record is a document on disk: its `exe` is used as a path only when it is one name.
    if (!record || !is_plain_segment(record->exe)) return std::nullopt;
    if (!is_file(tool_dir(id) / record->exe)) return std::nullopt;
    return std::move(*record);
}

// Builds the address from the release root and the id: for id "abc" the path after the root is
// /tools/abc/latest/manifest.json. Connection failure, a status outside 200 to 299, an unreadable
// body and bad JSON each return their own text, which `get_tools` shows in the row and
// `install_tool` hands to its caller.
tl::expected<ToolManifest, std::string> fetch_tool_manifest(std::string_view id,
                                                            const ToolServer& server) {
    const std::string url =
        fmt::format("{}/{}/latest/manifest.json", server.release_root + "/tools", id);
    auto client = tool_download_client();
    if (!client) return tl::make_unexpected(client.error());
    http::Request request;
    request.url = url;
    auto response = client->send(request);
    if (!response) {
        return tl::make_unexpected(
            fmt::format("Could not reach the release server: {}", response.error().text));
    }
    if (response->status() < 200 || response->status() > 299) {
        return tl::make_unexpected(
            fmt::format("Release server returned {}", http_status_text(response->status())));
    }
    auto body = response->read_all(max_manifest_bytes);
    if (!body) {
        return tl::make_unexpected(
            fmt::format("Could not read the tool manifest: {}", body.error().text));
    }
    auto manifest = json::read_text<ToolManifest>(*body);
    if (!manifest) {
        return tl::make_unexpected(
            fmt::format("Could not read the tool manifest: {}", manifest.error().to_string()));
    }
    // The install joins this name to the tool's folder, once with ".part" added and once as it is,
    // so it has to be a single file name before anyone gets the manifest.
    if (!is_plain_segment(manifest->exe)) {
        return tl::make_unexpected(fmt::format(
            "Could not read the tool manifest: the executable {} is not a plain file name",
            quoted_text(manifest->exe)));
    }
    return std::move(*manifest);
}

// Gives one row for each built-in tool, in table order. A manifest that cannot be fetched fills
// only that row's `error`, and the loop goes on, so one failing tool does not hide the others. The
// requests run one after another, which makes the waiting times add up.
tl::expected<std::vector<ToolInfo>, std::string> get_tools(const ToolServer& server) {
    std::vector<ToolInfo> rows;
    for (const BuiltinTool& tool : builtin_tools) {
        ToolInfo row;
        row.id = tool.id;
        row.name = tool.name;
        row.description = tool.description;
        if (auto record = read_tool_record(tool.id)) row.installed_version = record->version;
        if (auto manifest = fetch_tool_manifest(tool.id, server)) {
            row.latest_version = manifest->version;
            row.size = manifest->size;
        } else {
            row.error = manifest.error();
        }
        // Both versions must be known before they are dereferenced. They are compared as
        // different, not as older or newer: installed 1.2.0 with 1.1.0 published also counts as an
        // update.
        row.update_available = row.installed_version && row.latest_version &&
                               *row.installed_version != *row.latest_version;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs in a fixed order: manifest, download, checksum, executable, record. The reported percentage
// follows it, with 0 and 5 before the download, up to 85 during it when the expected size is
// right, then 90, 95 and 100. Any failure returns at once, without a "done" event.
tl::expected<void, std::string> install_tool(const std::string& id, AppHandle* app,
                                             const ToolServer& server) {
    if (find_tool(id) == nullptr) return tl::make_unexpected(unknown_tool(id));
    emit_tool_progress(app, id, "downloading", "Checking for the latest build...", 0);
    auto manifest = fetch_tool_manifest(id, server);
    if (!manifest) return tl::make_unexpected(manifest.error());
    emit_tool_progress(app, id, "downloading", "Downloading...", 5);

    auto client = tool_download_client();
    if (!client) return tl::make_unexpected(client.error());
    http::Request request;
    request.url = manifest->url;
    auto response = client->send(request);
    if (!response) {
        return tl::make_unexpected(fmt::format("Download failed: {}", response.error().text));
    }
    if (response->status() < 200 || response->status() > 299) {
        return tl::make_unexpected(
            fmt::format("Download failed with status {}", http_status_text(response->status())));
    }

    // The length stated by the response wins over the manifest's size. A total of 0 stands for an
    // unknown size: no total is passed on and the loop sends no percentage, which also avoids a
    // division by zero.
    const std::uint64_t total = response->content_length().value_or(manifest->size);
    std::string body;
    // The stated size is only a hint from the server, so at most 256 MiB is reserved up front. A
    // longer body still fits, because appending grows the string.
    body.reserve(static_cast<std::size_t>(std::min(total, reserve_cap)));
    transfer_item_start(total != 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
    std::array<std::uint8_t, read_block> block;
    while (true) {
        auto read = response->read(block);
        if (!read) {
            return tl::make_unexpected(fmt::format("Download read error: {}", read.error().text));
        }
        // A read of zero bytes marks the end of the body.
        if (*read == 0) break;
        // The whole download is held in memory: it may not pass the limit.
        if (*read > server.max_download_bytes - body.size()) {
            return tl::make_unexpected(
                fmt::format("Download read error: the download is larger than {} bytes",
                            server.max_download_bytes));
        }
        body.append(bytes::as_text(std::span(block).first(*read)));
        const std::uint64_t received = body.size();
        if (total != 0) {
            // The download fills the span from 5 to 85: 50 of 200 MiB received gives 5 + 80 * 0.25
            // = 25.
            const float percent =
                5.0f + 80.0f * static_cast<float>(received) / static_cast<float>(total);
            emit_tool_progress(app, id, "downloading",
                               fmt::format("Downloading... {:.1f} MB / {:.1f} MB",
                                           static_cast<double>(received) / mebibyte,
                                           static_cast<double>(total) / mebibyte),
                               percent);
        }
        // Reports the running sum, not the size of this block.
        transfer_item_received(received);
    }
    transfer_item_done();

    emit_tool_progress(app, id, "verifying", "Verifying download...", 90);
    // The digest is checked before the tool's folder is touched, so a mismatch leaves an earlier
    // install as it was.
    const std::string digest = sha256_hex(body);
    if (!same_digest(manifest->sha256, digest)) {
        return tl::make_unexpected(
            fmt::format("Download did not match the published checksum (expected {}, got {})",
                        manifest->sha256, digest));
    }

    emit_tool_progress(app, id, "installing", "Installing...", 95);
    const fs::path folder = tool_dir(id);
    if (auto made = files::create_dirs(folder); !made) {
        return tl::make_unexpected(
            fmt::format("Could not create {}: {}", path_text(folder), made.error()));
    }
    // The bytes go to a side name in the same folder first, so the later rename stays within one
    // directory and the final name does not hold a half-written program.
    const fs::path part = folder / (manifest->exe + ".part");
    // Created executable: the tool is started as a program.
    if (auto written = files::write_atomic(part, body, files::executable_mode); !written) {
        return tl::make_unexpected(
            fmt::format("Could not write {}: {}", path_text(part), written.error()));
    }
    transfer_add_written(body.size());

    const fs::path final_path = folder / manifest->exe;
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a link at the final name is removed and its
    // target left alone. A directory there is not deleted; the rename then fails and is reported.
    // The rename sets `ec` anew, so the result of the removal is not what gets tested.
    const fs::file_status existing = fs::symlink_status(final_path, ec);
    if (fs::exists(existing) && !fs::is_directory(existing)) fs::remove(final_path, ec);
    fs::rename(part, final_path, ec);
    if (ec) {
        return tl::make_unexpected(
            fmt::format("Could not place {}: {}", path_text(final_path), os_error_text(ec)));
    }
    // Written only after the executable is in place, so the record does not announce a version
    // whose file has yet to arrive.
    const Installed record{manifest->version, manifest->exe};
    auto document = json::to_pretty(record);
    if (!document) {
        return tl::make_unexpected(
            fmt::format("Could not record the install: {}", document.error().to_string()));
    }
    if (auto written = files::write_atomic(installed_record_path(id), *document); !written) {
        return tl::make_unexpected(
            fmt::format("Could not record the install: {}", written.error()));
    }
    emit_tool_progress(app, id, "done", fmt::format("Installed v{}", manifest->version), 100);
    return {};
}

// Starts what the local record names, without asking the release server, so an installed tool can
// be launched offline.
tl::expected<void, std::string> launch_tool(const std::string& id, ProcessLauncher& launcher,
                                            const GameSearch& search) {
    if (find_tool(id) == nullptr) return tl::make_unexpected(unknown_tool(id));
    auto record = read_tool_record(id);
    if (!record) return tl::make_unexpected(std::string("That tool is not installed."));
    const fs::path folder = tool_dir(id);
    const fs::path exe = folder / record->exe;
    platform::Command command{exe, {}, folder, {}};
    // The game folder is an extra for the tool: when no install is found the variable is left out
    // and the launch goes ahead.
    if (auto install = detect_install(search)) {
        command.env.emplace_back("TALVORN_GAME_DIR", install->root.native());
    }
    if (auto started = launcher.start(command); !started) {
        return tl::make_unexpected(
            fmt::format("Could not start {}: {}", path_text(exe), started.error()));
    }
    return {};
}

// Removes the whole folder, so the record, the executable and anything else stored there go
// together. A folder that is already gone counts as success, which lets the call be repeated.
tl::expected<void, std::string> uninstall_tool(const std::string& id) {
    if (find_tool(id) == nullptr) return tl::make_unexpected(unknown_tool(id));
    const fs::path folder = tool_dir(id);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return {};
    // Links inside the folder are removed, never followed.
    fs::remove_all(folder, ec);
    if (ec) {
        return tl::make_unexpected(
            fmt::format("Could not remove {}: {}", path_text(folder), os_error_text(ec)));
    }
    return {};
}

}  // namespace talvorn::game
