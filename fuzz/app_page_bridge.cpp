// The page bridge's reader of the page's messages: any bytes, as a page script could send them.
// Messages without the run's secret are dropped; the rest reach a command or a plug-in call and
// are answered, never throw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "talvorn/platform/page_bridge.hpp"

namespace {

using namespace talvorn::platform;

PageBridge& bridge() {
    static PageBridge* bridge = new PageBridge(
        "s",
        [](const std::string& name, nlohmann::json args, Reply reply) {
            if (name != "echo") return false;
            reply({true, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
            return true;
        },
        ShellPlugins{}, [](std::string) {});
    return *bridge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)bridge().receive(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
