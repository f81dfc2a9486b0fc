/*
 * Turns link texts into actions for the page. Links come as a JSON array to on_deep_link_event,
 * and on_second_instance wraps the link of a second start the same way. Each link is parsed,
 * stored in Pending, and announced with an event after the window is raised. Pending is a slot for
 * one action under a mutex, so a newer link replaces an older one and taking the action empties
 * it.
 */
#include "talvorn/app/deep_links.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::app {

void Pending::put(LinkAction action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
}

std::optional<LinkAction> Pending::take() {
    std::lock_guard lock(mutex_);
    auto taken = std::move(action_);
    // A moved-from optional still counts as holding a value, so without the reset the next take
    // would hand out a hollow action.
    action_.reset();
    return taken;
}

namespace {

using text::is_ascii_alpha;
using text::is_ascii_digit;
using text::is_ascii_lower;

using text::ascii_iequals;

void line(const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
}

}  // namespace

bool is_valid_slug(std::string_view slug) {
    if (slug.size() < 2 || slug.size() > 64) return false;
    if (!is_ascii_digit(slug[0]) && !is_ascii_lower(slug[0])) return false;
    for (char c : slug) {
        if (!is_ascii_digit(c) && !is_ascii_lower(c) && c != '-') return false;
    }
    return true;
}

bool is_valid_lobby_id(std::string_view lobby) {
    if (lobby.empty() || lobby.size() > 64) return false;
    for (char c : lobby) {
        if (!is_ascii_digit(c) && !is_ascii_alpha(c) && c != '-') return false;
    }
    return true;
}

std::optional<LinkAction> parse_deep_link(std::string_view raw) {
    std::string t = text::trim(raw);
    std::size_t sep = t.find("://");
    if (sep == std::string::npos || !ascii_iequals(std::string_view(t).substr(0, sep), "talvorn")) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(t).substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (ascii_iequals(rest, "update")) return LinkAction{LinkAction::Kind::Update, {}};
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string kind = text::ascii_lower(rest.substr(0, slash));
    // Holds everything after the first slash; a second slash in it fails each of the checks below.
    std::string_view value = rest.substr(slash + 1);
    if (kind == "join" && is_valid_lobby_id(value)) {
        return LinkAction{LinkAction::Kind::Join, std::string(value)};
    }
    if (kind == "mod" && is_valid_slug(value)) {
        return LinkAction{LinkAction::Kind::Mod, std::string(value)};
    }
    if (kind == "map" && value.size() == 3) {
        std::string code;
        for (char c : value) {
            if (!is_ascii_digit(c) && !is_ascii_alpha(c)) return std::nullopt;
            code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return LinkAction{LinkAction::Kind::Map, code};
    }
    return std::nullopt;
}

void handle_deep_link(AppHandle& app, Pending& pending, std::string_view text) {
    auto action = parse_deep_link(text);
    if (!action) {
        line(fmt::format("links: ignored {}", text));
        return;
    }
    // Stored before the event goes out, so a page that is not listening yet, or misses a failed
    // event, can still fetch the action with take_pending_link.
    pending.put(*action);
    app.raise_main_window();
    auto sent = app.try_emit("talvorn-link", json::to_compact_lossy(*action));
    if (!sent) line(fmt::format("links: {}", sent.error()));
}

namespace {

// An absolute URL: a scheme (a letter, then letters, digits, "+", "-" or "."), ":", and more.
std::optional<std::string_view> url_scheme(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    if (!is_ascii_alpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return text.substr(0, colon);
}

}  // namespace

void on_deep_link_event(AppHandle& app, Pending& pending, std::string_view payload) {
    auto links = json::read_text<std::vector<std::string>>(payload);
    if (!links) return;
    // Checked in full before the first link is handled: one entry without a scheme drops the whole
    // list.
    for (const auto& link : *links) {
        if (!url_scheme(link)) return;
    }
    for (const auto& link : *links)
        handle_deep_link(app, pending, link);
}

std::optional<std::string> link_of_start(const std::vector<std::string>& args) {
    // Exactly the program and one link; a start with further arguments is not taken as a link.
    if (args.size() != 2) return std::nullopt;
    auto scheme = url_scheme(args[1]);
    if (!scheme || !ascii_iequals(*scheme, "talvorn")) return std::nullopt;
    return args[1];
}

void on_second_instance(AppHandle& app, Pending& pending, const std::vector<std::string>& args) {
    if (auto link = link_of_start(args)) {
        on_deep_link_event(app, pending, json::to_compact_lossy(std::vector<std::string>{*link}));
    }
    app.raise_main_window();
}

std::optional<LinkAction> take_pending_link(Pending& pending) {
    return pending.take();
}

}  // namespace talvorn::app
