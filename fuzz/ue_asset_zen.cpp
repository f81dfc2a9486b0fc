// parse_zen_package over arbitrary bytes; what parses is rebuilt, must read back to the same
// bytes, and survives an export replacement and a new name. The same bytes also go through the
// ScriptObjects decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ue_asset/package.hpp"
#include "ue_asset/zen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto objects = ue_asset::parse_script_objects(bytes)) {
        for (const auto& [index, path] : *objects)
            (void)ue_asset::script_object_name(*objects, index);
    }

    auto package = ue_asset::parse_zen_package(bytes);
    if (!package) return 0;
    auto rebuilt = ue_asset::rebuild_package(*package);
    if (!rebuilt) std::abort();  // every name read fits its length field
    auto again = ue_asset::parse_zen_package(*rebuilt);
    if (!again) std::abort();
    auto twice = ue_asset::rebuild_package(*again);
    if (!twice || *twice != *rebuilt) std::abort();

    if (!package->export_map.empty()) {
        const auto& entry = package->export_map[0];
        std::vector<std::uint8_t> replacement(static_cast<std::size_t>(entry.size % 64) + 3, 0x5A);
        (void)ue_asset::replace_export_bytes(*package, 0, std::move(replacement));
    }
    (void)ue_asset::intern_name(*package, "FuzzName\xC3\xA9");
    (void)ue_asset::rebuild_package(*package);
    return 0;
}
