#include "talvorn/hub/code_mod_records.hpp"

#include <optional>
#include <string_view>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/platform/files.hpp"

namespace talvorn::hub {

namespace {

constexpr const char* records_file = "code_mods_installed.json";

std::optional<InstallRecord> read_record(const json::Node& node, const json::Document& doc) {
    if (node.kind == json::Node::Kind::String) return InstallRecord{node.text, {}, {}};
    if (node.kind == json::Node::Kind::Object) {
        if (json::repeats_a_key(node)) return std::nullopt;
        for (const auto& member : node.members) {
            if (member.key == "shipped" && member.value.kind == json::Node::Kind::Object &&
                json::repeats_a_key(member.value)) {
                return std::nullopt;
            }
        }
    }
    auto record = json::Traits<InstallRecord>::read(node, doc);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace

std::filesystem::path code_mod_records_path() {
    return data_file(records_file);
}

std::map<std::string, InstallRecord> load_code_mod_records() {
    auto text = files::read_text(code_mod_records_path());
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc) return {};
    const json::Node& root = (*doc)->root;
    if (root.kind != json::Node::Kind::Object || json::repeats_a_key(root)) return {};
    std::map<std::string, InstallRecord> records;
    for (const auto& member : root.members) {
        auto record = read_record(member.value, **doc);
        if (!record) return {};
        records.emplace(member.key, std::move(*record));
    }
    return records;
}

}  // namespace talvorn::hub
