// The two send commands: a crash's report (with its bundle) and, when the hub asked, its full
// minidump.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/crash/bundle.hpp"
#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/crash/crash_lock.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/crash/crash_upload.hpp"
#include "talvorn/crash/summary.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/files/random_access_file.hpp"
#include "talvorn/hub/crash_facts.hpp"
#include "talvorn/hub/hub_auth.hpp"
#include "talvorn/hub/hub_client.hpp"

namespace talvorn::crash {

namespace fs = std::filesystem;

namespace {

// How much of the dump is copied into its archive at a time.
constexpr std::size_t dump_copy_piece = 64 * 1024;

// Zips the full dump, unchanged, as the one member of the archive at `path`, dated now.
tl::expected<void, std::string> write_dump_zip(const fs::path& path, const fs::path& dump_path) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto writer = zip::FileWriter::create(path, now);
    if (!writer) return tl::make_unexpected(writer.error());
    auto dump = files::RandomAccessFile::open_no_link(dump_path);
    if (!dump) return tl::make_unexpected(fmt::format("The dump: {}", dump.error()));
    auto size = dump->size();
    if (!size) return tl::make_unexpected(size.error());
    if (auto begun = writer->begin(minidump_file, *size); !begun) return begun;
    std::vector<std::uint8_t> piece(dump_copy_piece);
    for (std::uint64_t offset = 0; offset < *size;) {
        auto got = dump->read_at(offset, piece);
        if (!got) return tl::make_unexpected(got.error());
        if (*got == 0) break;
        if (auto written = writer->write(std::span(piece.data(), *got)); !written) return written;
        offset += *got;
    }
    return writer->finish();
}

// The record of an id as the list now holds it, or none.
std::optional<Record> copy_record(const std::string& id) {
    std::lock_guard guard(crash_state_lock());
    auto state = load_crash_state();
    if (!state) return std::nullopt;
    auto found = state->crashes.find(id);
    if (found == state->crashes.end()) return std::nullopt;
    return found->second;
}

std::string cannot_reach(const http::Error& error) {
    return fmt::format("Cannot reach the hub: {}", error.text);
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The crash to report and its bundle on disk: rebuilt from the game's folder while it exists,
// otherwise the stored summary with the bundle the watcher built.
tl::expected<Crash, std::string> crash_to_report(const std::string& id,
                                                 const std::vector<fs::path>& local_app_data,
                                                 const std::optional<Record>& record) {
    auto folder = find_crash_folder(id, local_app_data);
    if (!folder) {
        if (record) {
            if (auto stored = stored_crash(id, *record)) return *stored;
        }
        return tl::make_unexpected(folder.error());
    }
    auto crash =
        summarize_crash(id, *folder, record ? &*record : nullptr,
                        [](std::string_view code) { return hub::find_mod_by_map_code(code); });
    if (!crash) return tl::make_unexpected(std::string("This crash folder has no crash context"));
    // find_crash_folder took the id, so it is a crash id and names its own folder.
    auto built = build_crash_bundle(*crash, *folder, *crash_report_folder(id));
    if (!built) return tl::make_unexpected(built.error());
    return *crash;
}

// Deletes a file when it goes out of scope; a failure is ignored.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

}  // namespace

tl::expected<CrashSendResult, std::string> crash_send(const std::string& id) {
    return crash_send(id, find_game_folders().local_app_data, hub::default_key_stores());
}

tl::expected<CrashSendResult, std::string> crash_send(const std::string& id,
                                                      const std::vector<fs::path>& local_app_data,
                                                      const hub::KeyStores& stores) {
    const auto auth = hub::hub_auth_status(stores);
    if (!auth) return tl::make_unexpected(std::string(signed_out_text));

    const std::optional<Record> record = copy_record(id);
    // The bundle is built, read, and deleted by this send alone: a watcher or a second send of
    // the same crash waits.
    CrashIdLock own_files = lock_crash_id(id);
    auto crash = crash_to_report(id, local_app_data, record);
    if (!crash) return tl::make_unexpected(crash.error());

    // The id passed the crash-name rules above, so it names a bundle path.
    const fs::path bundle_path = *crash_bundle_path(id);
    auto bundle = files::read_bytes_no_link(bundle_path);
    if (!bundle) return tl::make_unexpected(bundle.error().text);

    nlohmann::json description = crash_report_value(*crash);
    description["bundle_bytes"] = std::uint64_t(bundle->size());
    description["bundle_sha256"] = sha256_hex(*bundle);

    auto client = upload_client(report_upload_timeout);
    if (!client) return tl::make_unexpected(client.error());

    const std::string root = hub::hub_base_url();
    http::Request post;
    post.method = http::Method::post;
    post.url = fmt::format("{}/crashes", root);
    post.bearer_token = auth->key;
    // Keys in ascending byte order, compact; text that is not UTF-8 goes out in its lossy form.
    post.body = http::Body{json::to_compact_lossy(description), "application/json"};
    auto reply = client->send(post);
    if (!reply) return tl::make_unexpected(cannot_reach(reply.error()));
    if (!is_success(reply->status()))
        return tl::make_unexpected(hub_refusal("the crash report", *reply));
    auto answer_bytes = reply->read_all(hub_reply_max_bytes);
    if (!answer_bytes) {
        return tl::make_unexpected(fmt::format("The hub's answer: {}", answer_bytes.error().text));
    }
    auto created = json::read_text<Created>(*answer_bytes);
    if (!created) {
        return tl::make_unexpected(
            fmt::format("The hub's answer: {}", created.error().to_string()));
    }

    if (const auto& ticket = created->bundle_upload) {
        if (ticket->max_bytes && bundle->size() > *ticket->max_bytes) {
            return tl::make_unexpected(
                fmt::format("The report is {} bytes, more than the hub takes ({})", bundle->size(),
                            *ticket->max_bytes));
        }
        auto upload = upload_request(root, *ticket, auth->key);
        if (!upload) return tl::make_unexpected(upload.error());
        upload->body = http::Body{std::move(*bundle), "application/zip"};
        auto uploaded = client->send(*upload);
        if (!uploaded) return tl::make_unexpected(cannot_reach(uploaded.error()));
        if (!is_success(uploaded->status())) {
            return tl::make_unexpected(hub_refusal("the crash report's files", *uploaded));
        }
    }

    const bool dump_requested = created->wants_dump && created->dump_upload.has_value();
    // The record is saved before the bundle goes, so a failed save leaves the bundle for a retry.
    auto saved = update_crash_record(id, [&](Record& entry) {
        entry.status = CrashStatus::Sent;
        entry.report_id = created->id;
        entry.dump_requested =
            dump_requested ? created->dump_upload : std::optional<Upload>(std::nullopt);
    });
    if (!saved) return tl::make_unexpected(saved.error());
    std::error_code ignored;
    fs::remove(bundle_path, ignored);

    return CrashSendResult{created->id, dump_requested, crash->dump_bytes};
}

tl::expected<void, std::string> crash_send_dump(const std::string& id) {
    return crash_send_dump(id, find_game_folders().local_app_data, hub::default_key_stores());
}

tl::expected<void, std::string> crash_send_dump(const std::string& id,
                                                const std::vector<fs::path>& local_app_data,
                                                const hub::KeyStores& stores) {
    const auto auth = hub::hub_auth_status(stores);
    if (!auth) return tl::make_unexpected(std::string(signed_out_text));
    auto folder = find_crash_folder(id, local_app_data);
    if (!folder) return tl::make_unexpected(folder.error());
    const std::optional<Record> record = copy_record(id);
    if (!record || !record->dump_requested) {
        return tl::make_unexpected(std::string("The hub has not asked for this crash's dump"));
    }
    const Upload ticket = *record->dump_requested;
    const std::string root = hub::hub_base_url();

    CrashIdLock own_files = lock_crash_id(id);
    // The id passed the crash-name rules in find_crash_folder, so it names a folder.
    const fs::path own_folder = *crash_report_folder(id);
    if (auto made = files::create_dirs(own_folder); !made) {
        return tl::make_unexpected(made.error());
    }
    const fs::path zip_path = own_folder / dump_zip_file;
    const RemoveOnExit remove_zip{zip_path};
    if (auto zipped = write_dump_zip(zip_path, *folder / minidump_file); !zipped) {
        return tl::make_unexpected(zipped.error());
    }

    auto zip_file = files::RandomAccessFile::open_no_link(zip_path);
    if (!zip_file) return tl::make_unexpected(zip_file.error());
    auto size = zip_file->size();
    if (!size) return tl::make_unexpected(size.error());
    if (ticket.max_bytes && *size > *ticket.max_bytes) {
        return tl::make_unexpected(fmt::format(
            "The dump is {} bytes zipped, more than the hub takes ({})", *size, *ticket.max_bytes));
    }
    auto client = upload_client(dump_upload_timeout);
    if (!client) return tl::make_unexpected(client.error());
    auto upload = upload_request(root, ticket, auth->key);
    if (!upload) return tl::make_unexpected(upload.error());

    std::uint64_t offset = 0;
    const files::RandomAccessFile& source = *zip_file;
    upload->streamed_body = http::StreamedBody{
        [&source, &offset](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
            auto got = source.read_at(offset, out);
            if (got) offset += *got;
            return got;
        },
        *size, "application/zip"};
    {
        auto uploaded = client->send(*upload);
        if (!uploaded) return tl::make_unexpected(cannot_reach(uploaded.error()));
        if (!is_success(uploaded->status())) {
            return tl::make_unexpected(hub_refusal("the crash dump", *uploaded));
        }
    }

    return update_crash_record(id, [](Record& entry) {
        entry.dump_requested.reset();
        entry.dump_sent = true;
    });
}

}  // namespace talvorn::crash
