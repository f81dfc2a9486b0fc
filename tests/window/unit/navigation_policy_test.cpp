/*
 * Checks with tables of literal inputs which addresses may be opened outside the app, which belong
 * to the page's own origin, and what becomes of a navigation request. The decision rows pair
 * addresses of both kinds with the way the request came about, so a change to either address rule
 * should be weighed against them too.
 */
#include <gtest/gtest.h>

#include "talvorn/platform/navigation_policy.hpp"

namespace talvorn::platform {
namespace {

constexpr const char* origin = "talvorn-app://localhost";

TEST(NavigationPolicy, OpenableAddresses) {
    struct Case {
        const char* address;
        bool openable;
    };
    const Case cases[] = {
        {"https://discord.gg/x", true},
        {"HTTP://store.example/app", true},
        {"mailto:a@b.c", true},
        {"tel:+1", true},
        {"https://", false},
        {"http:///path", false},
        {"mailto:", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"talvorn://mod/x", false},
        {"steam://run/1", false},
        {"https://a b", false},
        {"", false},
        {"data:text/html,x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_openable_address(c.address), c.openable) << c.address;
}

TEST(NavigationPolicy, AppAddressesAreThoseOfTheOriginOnly) {
    EXPECT_TRUE(is_app_address("talvorn-app://localhost/index.html", origin));
    EXPECT_TRUE(is_app_address("talvorn-app://localhost", origin));
    EXPECT_TRUE(is_app_address("talvorn-app://localhost?x", origin));
    // This address and the next both begin with the whole origin, so a bare prefix comparison
    // would accept them. In the accepted rows the origin is followed by nothing, a slash or a
    // question mark.
    EXPECT_FALSE(is_app_address("talvorn-app://localhost.evil/index.html", origin));
    EXPECT_FALSE(is_app_address("talvorn-app://localhost:80/index.html", origin));
    EXPECT_FALSE(is_app_address("https://localhost/index.html", origin));
}

TEST(NavigationPolicy, Decisions) {
    using K = NavigationRequest::Kind;
    using D = NavigationDecision;
    struct Case {
        K kind;
        const char* address;
        bool link_click;
        bool control_or_shift;
        D decision;
    };
    const Case cases[] = {
        {K::Navigate, "talvorn-app://localhost/index.html", false, false, D::Allow},
        {K::Navigate, "talvorn-app://localhost/index.html", true, false, D::Allow},
        {K::Navigate, "https://hub.example/", true, false, D::Refuse},
        {K::Navigate, "https://hub.example/", false, false, D::Refuse},
        {K::Navigate, "https://hub.example/", true, true, D::OpenExternally},
        {K::Navigate, "mailto:a@b.c", true, true, D::OpenExternally},
        {K::Navigate, "javascript:x", true, true, D::Refuse},
        {K::Navigate, "talvorn-app://localhost/x", true, true, D::Refuse},
        {K::NewWindow, "https://hub.example/", true, false, D::OpenExternally},
        {K::NewWindow, "tel:+1", true, false, D::OpenExternally},
        {K::NewWindow, "https://hub.example/", false, false, D::Refuse},
        {K::NewWindow, "file:///etc/passwd", true, false, D::Refuse},
        {K::NewWindow, "talvorn-app://localhost/index.html", false, false, D::Refuse},
    };
    for (const auto& c : cases) {
        NavigationRequest r{c.kind, c.address, c.link_click, c.control_or_shift};
        EXPECT_EQ(decide_navigation(r, origin), c.decision)
            << c.address << " new window " << (c.kind == K::NewWindow) << " click " << c.link_click
            << " modifier " << c.control_or_shift;
    }
}

}  // namespace
}  // namespace talvorn::platform
