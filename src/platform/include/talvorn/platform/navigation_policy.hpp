#pragma once

#include <string>
#include <string_view>

namespace talvorn::platform {

// Whether the page may hand an address to the desktop's default handler: only http and https
// addresses with a host, and mailto and tel addresses (scheme compared without regard to case).
bool is_openable_address(std::string_view address);

// Whether an address lies on the app's own origin ("talvorn-app://localhost"): the origin
// itself, or the origin followed by "/", "?" or "#".
bool is_app_address(std::string_view address, std::string_view app_origin);

// What the web view reports of one navigation request.
struct NavigationRequest {
    enum class Kind { Navigate, NewWindow };
    Kind kind = Kind::Navigate;
    std::string address;
    bool link_click = false;        // started by a click on a link
    bool control_or_shift = false;  // with Control or Shift held
};

enum class NavigationDecision {
    Allow,           // the web view goes on
    Refuse,          // the web view ignores it
    OpenExternally,  // ignored by the web view and opened with the default handler
};

// The page stays on the app's origin: a link clicked to open a new window, or clicked with
// Control or Shift, opens externally when its address may be opened; every other navigation away
// from the origin and every new window is refused. (Frames are refused by the page's content
// security policy, since the web view does not say which frame a navigation is for.)
NavigationDecision decide_navigation(const NavigationRequest& request, std::string_view app_origin);

}  // namespace talvorn::platform
