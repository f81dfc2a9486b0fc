/*
 * Decides whether a navigation stays in the window, goes to an outside program or is refused. Link
 * clicks that ask for a new window are judged by address scheme, the rest by whether they stay on
 * the app's origin.
 */
#include "talvorn/platform/navigation_policy.hpp"

#include "talvorn/encoding/text.hpp"

namespace talvorn::platform {

namespace {

bool has_control_or_blank(std::string_view text) {
    // Read as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and count as control
    // characters.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

bool is_openable_address(std::string_view address) {
    if (address.empty() || has_control_or_blank(address)) return false;
    for (std::string_view web : {"https://", "http://"}) {
        if (text::ascii_istarts_with(address, web)) {
            std::string_view rest = address.substr(web.size());
            std::size_t end = rest.find_first_of("/?#");
            return !rest.substr(0, end).empty();
        }
    }
    for (std::string_view other : {"mailto:", "tel:"}) {
        if (text::ascii_istarts_with(address, other)) return address.size() > other.size();
    }
    return false;
}

bool is_app_address(std::string_view address, std::string_view app_origin) {
    if (address.substr(0, app_origin.size()) != app_origin) return false;
    if (address.size() == app_origin.size()) return true;
    char next = address[app_origin.size()];
    return next == '/' || next == '?' || next == '#';
}

NavigationDecision decide_navigation(const NavigationRequest& request,
                                     std::string_view app_origin) {
    using Kind = NavigationRequest::Kind;
    bool wants_outside =
        request.link_click && (request.kind == Kind::NewWindow || request.control_or_shift);
    if (wants_outside) {
        return is_openable_address(request.address) ? NavigationDecision::OpenExternally
                                                    : NavigationDecision::Refuse;
    }
    // A new window that no link click asked for, such as one opened by script, is refused whatever
    // its address.
    if (request.kind == Kind::NewWindow) return NavigationDecision::Refuse;
    return is_app_address(request.address, app_origin) ? NavigationDecision::Allow
                                                       : NavigationDecision::Refuse;
}

}  // namespace talvorn::platform
