#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvorn/encoding/json/write.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::app {

// What a `talvorn://` link asks the page to do.
struct LinkAction {
    enum class Kind { Mod, Map, Join, Update };
    Kind kind = Kind::Update;
    std::string value;  // the slug, the upper-case map code or the lobby id; empty for update

    friend bool operator==(const LinkAction&, const LinkAction&) = default;
};

// The link the page has not taken yet: at most one, a newer link replaces it. Safe from any
// thread; the lock is held only to put or take.
class Pending {
  public:
    void put(LinkAction action);
    std::optional<LinkAction> take();

  private:
    std::mutex mutex_;
    std::optional<LinkAction> action_;
};

bool is_valid_slug(std::string_view slug);
bool is_valid_lobby_id(std::string_view lobby);

// The action a link text asks for, or none when the text breaks a rule.
std::optional<LinkAction> parse_deep_link(std::string_view text);

// Checks one link text strictly; a good one is kept in `pending`, the window is raised and the
// page is told with "talvorn-link". A bad one only writes "links: ignored {text}" to standard
// error. Never fails.
void handle_deep_link(AppHandle& app, Pending& pending, std::string_view text);

// The deep-link service's new-link event: a JSON array of link texts, each handled in order.
// An unreadable payload is ignored whole.
void on_deep_link_event(AppHandle& app, Pending& pending, std::string_view payload);

// The one link a start's argument list carries: exactly the program path and one argument that
// is an absolute URL of the scheme "talvorn" (any case); none otherwise.
std::optional<std::string> link_of_start(const std::vector<std::string>& args);

// A second start handed over its arguments (program path first): its link, if any, goes through
// the new-link event; the window is raised either way.
void on_second_instance(AppHandle& app, Pending& pending, const std::vector<std::string>& args);

// The page command: takes the pending action, leaving none.
std::optional<LinkAction> take_pending_link(Pending& pending);

}  // namespace talvorn::app

template <>
struct talvorn::json::Traits<talvorn::app::LinkAction> {
    static void write(Writer& w, const talvorn::app::LinkAction& action) {
        using Kind = talvorn::app::LinkAction::Kind;
        w.begin_object();
        w.key("kind");
        switch (action.kind) {
            case Kind::Mod:
                w.string("mod");
                w.key("slug");
                w.string(action.value);
                break;
            case Kind::Map:
                w.string("map");
                w.key("code");
                w.string(action.value);
                break;
            case Kind::Join:
                w.string("join");
                w.key("lobby");
                w.string(action.value);
                break;
            case Kind::Update:
                w.string("update");
                break;
        }
        w.end_object();
    }
};
