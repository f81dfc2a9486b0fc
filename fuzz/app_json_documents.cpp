// The strict JSON reader over arbitrary UTF-8 text (the documents' readers check UTF-8 first):
// the parse, and the typed reads of the launcher's documents. Whatever a typed read accepts must
// be written by the writer as a document that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "talvorn/encoding/json/node.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/game/settings.hpp"
#include "talvorn/game/tools.hpp"
#include "talvorn/hub/code_mod_records.hpp"

namespace {

using namespace talvorn;

template <class T, class Same>
void read_back(std::string_view text, Same same) {
    auto value = json::read_text<T>(text);
    if (!value) {
        if (value.error().to_string().empty()) std::abort();
        return;
    }
    // What the reader took is valid UTF-8, so the writers never refuse it.
    for (const auto& written : {json::to_pretty(*value), json::to_compact(*value)}) {
        if (!written) std::abort();
        auto again = json::read_text<T>(*written);
        if (!again || !same(*again, *value)) std::abort();
    }
}

template <class T>
void read_back(std::string_view text) {
    read_back<T>(text, [](const T& a, const T& b) { return a == b; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text::is_valid_utf8(text)) return 0;
    (void)json::parse(text);
    read_back<game::LauncherSettings>(text);
    read_back<game::ModpackManifest>(text);
    read_back<game::Ledger>(
        text, [](const game::Ledger& a, const game::Ledger& b) { return a.entries == b.entries; });
    read_back<game::ToolManifest>(text);
    read_back<game::Installed>(text);
    read_back<std::map<std::string, hub::InstallRecord>>(text);
    return 0;
}
