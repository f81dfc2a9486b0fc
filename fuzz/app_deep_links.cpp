// Links and second starts from outside: a link text as the desktop hands it over, the new-link
// event's payload (a JSON array of link texts) and a second start's hand-over payload with the
// link its arguments carry. An accepted link must keep to the rules of its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvorn/app/deep_links.hpp"
#include "talvorn/platform/single_instance.hpp"

namespace {

using namespace talvorn;

void check(bool condition) {
    if (!condition) std::abort();
}

class NullApp : public AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto action = app::parse_deep_link(text)) {
        using Kind = app::LinkAction::Kind;
        if (action->kind == Kind::Mod) check(app::is_valid_slug(action->value));
        if (action->kind == Kind::Join) check(app::is_valid_lobby_id(action->value));
        if (action->kind == Kind::Update) check(action->value.empty());
    }
    NullApp app;
    app::Pending pending;
    app::on_deep_link_event(app, pending, text);

    auto [folder, args] = platform::SingleInstance::decode(text);
    (void)app::link_of_start(args);
    auto again = platform::SingleInstance::decode(platform::SingleInstance::encode(folder, args));
    check(again.first == folder && again.second == args);
    return 0;
}
