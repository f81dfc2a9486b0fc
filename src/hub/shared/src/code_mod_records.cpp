/*
 * Reads, checks and rewrites the JSON file that maps code-mod ids to install records. A read
 * parses the whole text, turns each member of the root object into a record and stops at the first
 * bad one, so a caller gets the complete map or an error. A save runs that same read under one
 * mutex, changes a single entry, renders the full map and hands it to an atomic write. Readers do
 * not take the mutex.
 */
#include "talvorn/hub/code_mod_records.hpp"

#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::hub {

namespace {

constexpr const char* records_file = "code_mods_installed.json";

// Serialises every load-change-save of the records file in this process (installs and the
// status's completion of old records both save).
std::mutex records_lock;

using Records = std::map<std::string, InstallRecord>;

// A bare text becomes a record with that version, an empty tree hash and no shipped files.
// Repeated keys are refused before the schema read, so neither of two competing values is picked
// silently.
tl::expected<InstallRecord, std::string> read_record(const json::Node& node,
                                                     const json::Document& doc) {
    if (node.kind == json::Node::Kind::String) return InstallRecord{node.text, {}, {}};
    if (node.kind == json::Node::Kind::Object) {
        if (json::repeats_a_key(node)) return tl::make_unexpected(std::string("a key given twice"));
        for (const auto& member : node.members) {
            if (member.key == "shipped" && member.value.kind == json::Node::Kind::Object &&
                json::repeats_a_key(member.value)) {
                return tl::make_unexpected(std::string("a shipped path given twice"));
            }
        }
    }
    auto record = json::Traits<InstallRecord>::read(node, doc);
    if (!record) return tl::make_unexpected(record.error().to_string());
    return std::move(*record);
}

// Written by hand instead of through the schema so that an empty `shipped` can be left out. A bare
// "1.2" therefore comes back from the next save as an object with version "1.2" and an empty
// tree_sha256.
json::Result<std::string> records_text(const Records& records) {
    json::Writer w(true);
    w.begin_object();
    for (const auto& [id, record] : records) {
        w.key(id);
        w.begin_object();
        w.key("version");
        w.string(record.version);
        w.key("tree_sha256");
        w.string(record.tree_sha256);
        if (!record.shipped.empty()) {
            w.key("shipped");
            json::write_value(w, record.shipped);
        }
        w.end_object();
    }
    w.end_object();
    return w.take();
}

}  // namespace

std::filesystem::path code_mod_records_path() {
    return data_file(records_file);
}

tl::expected<Records, std::string> read_code_mod_records() {
    const auto path = code_mod_records_path();
    auto unreadable = [&](std::string_view reason) {
        return tl::make_unexpected(fmt::format("{}: {}", text::path_text(path), reason));
    };
    auto text = files::read_text(path);
    if (!text) {
        // Only a file that does not exist counts as no records. Were other read failures treated
        // alike, the next save would replace every existing record with just one.
        if (text.error().not_found()) return Records{};
        return unreadable(text.error().text);
    }
    auto doc = json::parse(*text);
    if (!doc) return unreadable(doc.error().to_string());
    const json::Node& root = (*doc)->root;
    if (root.kind != json::Node::Kind::Object) return unreadable("not a JSON object");
    if (json::repeats_a_key(root)) return unreadable("a code-mod id given twice");
    Records records;
    for (const auto& member : root.members) {
        auto record = read_record(member.value, **doc);
        if (!record) return unreadable(fmt::format("{}: {}", member.key, record.error()));
        records.emplace(member.key, std::move(*record));
    }
    return records;
}

// A broken file and a missing one look the same here, so a caller that must tell them apart needs
// `read_code_mod_records`.
Records load_code_mod_records() {
    auto records = read_code_mod_records();
    if (!records) return {};
    return std::move(*records);
}

tl::expected<void, std::string> save_code_mod_record(
    std::string_view id, std::string_view version, std::string_view tree_sha256,
    std::optional<std::map<std::string, std::string>> shipped) {
    // Held from the read to the write: two interleaved saves would each write a map without the
    // other's entry.
    std::lock_guard lock(records_lock);
    auto records = read_code_mod_records();
    if (!records) return tl::make_unexpected(std::move(records.error()));

    InstallRecord record{std::string(version), std::string(tree_sha256), {}};
    // An empty map given by the caller clears the list, while no map keeps the old one for an
    // equal version: with 1.2 on file, saving 1.2 keeps its paths and saving 1.3 drops them.
    if (shipped) {
        record.shipped = std::move(*shipped);
    } else if (auto old = records->find(std::string(id));
               old != records->end() && old->second.version == version) {
        record.shipped = std::move(old->second.shipped);
    }
    (*records)[std::string(id)] = std::move(record);

    auto folder = ensure_data_dir();
    if (!folder) return tl::make_unexpected(std::move(folder.error()));
    // A text that is not UTF-8 (an id or a path) would make the file unreadable: never written.
    auto text = records_text(*records);
    if (!text) return tl::make_unexpected(text.error().to_string());
    return files::write_atomic(code_mod_records_path(), *text);
}

}  // namespace talvorn::hub
