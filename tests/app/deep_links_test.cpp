#include "talvorn/app/deep_links.hpp"

#include <gtest/gtest.h>

#include "support/recording_app.hpp"

namespace talvorn::app {
namespace {

using Kind = LinkAction::Kind;

// Counts window raises and can make try_emit fail, while recording successful events through the
// base class so that payloads() finds them.
class RaisingApp : public testing::RecordingApp {
  public:
    int raised = 0;
    bool fail_emit = false;
    void raise_main_window() override { ++raised; }
    tl::expected<void, std::string> try_emit(std::string_view event, std::string payload) override {
        // Returns before emit, so a failed event leaves no recorded payload.
        if (fail_emit) return tl::make_unexpected(std::string("no window"));
        emit(event, std::move(payload));
        return {};
    }
};

TEST(DeepLinks, ParserTable) {
    struct Case {
        const char* text;
        std::optional<LinkAction> action;
    };
    // The longest slug accepted is 64 characters; one more is refused. The shortest is 2, as "0a"
    // and "a" in the table show.
    const std::string slug64(64, 'a');
    const std::string slug65(65, 'a');
    // Scheme and action ignore case, but a slug with capitals is refused, while a map code is
    // raised from "ab1" to "AB1". Query and fragment are cut off, and one trailing slash is
    // tolerated but not two.
    const Case cases[] = {
        {"  TALVORN://Update/  ", LinkAction{Kind::Update, ""}},
        {"talvorn://update", LinkAction{Kind::Update, ""}},
        {"talvorn://update/now", std::nullopt},
        {"talvorn://MOD/my-mod", LinkAction{Kind::Mod, "my-mod"}},
        {"talvorn://mod/My-Mod", std::nullopt},
        {"talvorn://mod/-x", std::nullopt},
        {"talvorn://mod/a", std::nullopt},
        {"talvorn://mod/0a", LinkAction{Kind::Mod, "0a"}},
        {"talvorn://map/ab1", LinkAction{Kind::Map, "AB1"}},
        {"talvorn://map/ab", std::nullopt},
        {"talvorn://map/abcd", std::nullopt},
        {"talvorn://map/a-1", std::nullopt},
        {"talvorn://join/Lobby-7?src=web#top", LinkAction{Kind::Join, "Lobby-7"}},
        {"talvorn://join/x#frag?y", LinkAction{Kind::Join, "x"}},
        {"talvorn://join/", std::nullopt},
        {"talvorn://mod/ab/cd", std::nullopt},
        {"talvorn://mod/my-mod/", LinkAction{Kind::Mod, "my-mod"}},
        {"talvorn://mod/my-mod//", std::nullopt},
        {"talvorn:update", std::nullopt},
        {"https://update", std::nullopt},
        {"talvornx://update", std::nullopt},
        {"talvorn://lobby/x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_deep_link(c.text), c.action) << c.text;
    }
    EXPECT_EQ(parse_deep_link("talvorn://mod/" + slug64), (LinkAction{Kind::Mod, slug64}));
    EXPECT_EQ(parse_deep_link("talvorn://mod/" + slug65), std::nullopt);
    EXPECT_TRUE(is_valid_lobby_id(std::string(64, 'Z')));
    EXPECT_FALSE(is_valid_lobby_id(std::string(65, 'Z')));
}

TEST(DeepLinks, HandledLinksArePendingRaisedAndAnnounced) {
    RaisingApp app;
    Pending pending;
    handle_deep_link(app, pending, "talvorn://mod/first");
    handle_deep_link(app, pending, "talvorn://map/h2a");
    handle_deep_link(app, pending, "talvorn://nope");
    // Two raises for three links: the unknown one has no effect, and the map link stays pending.
    EXPECT_EQ(app.raised, 2);
    EXPECT_EQ(app.payloads("talvorn-link"),
              (std::vector<std::string>{R"({"kind":"mod","slug":"first"})",
                                        R"({"kind":"map","code":"H2A"})"}));
    EXPECT_EQ(take_pending_link(pending), (LinkAction{Kind::Map, "H2A"}));
    // Taking the link empties the slot, so the page cannot act on it twice.
    EXPECT_EQ(take_pending_link(pending), std::nullopt);
    EXPECT_EQ(json::to_compact(LinkAction{Kind::Update, ""}).value(), R"({"kind":"update"})");
    EXPECT_EQ(json::to_compact(LinkAction{Kind::Join, "L"}).value(),
              R"({"kind":"join","lobby":"L"})");
}

TEST(DeepLinks, FailedEmitKeepsTheLinkPending) {
    RaisingApp app;
    app.fail_emit = true;
    Pending pending;
    ::testing::internal::CaptureStderr();
    handle_deep_link(app, pending, "talvorn://update");
    handle_deep_link(app, pending, " talvorn://bad ");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The ignored link is logged untrimmed, hence the double space and the space before the line
    // end.
    EXPECT_EQ(err, "links: no window\nlinks: ignored  talvorn://bad \n");
    EXPECT_EQ(app.raised, 1);
    EXPECT_EQ(take_pending_link(pending), (LinkAction{Kind::Update, ""}));
}

TEST(DeepLinks, EventPayloadsAndSecondStarts) {
    RaisingApp app;
    Pending pending;
    // Both links are handled in order, so the last one, bb, is left pending. Trailing blanks after
    // the array do no harm.
    on_deep_link_event(app, pending, R"(["talvorn://mod/aa","talvorn://mod/bb"]  )");
    EXPECT_EQ(take_pending_link(pending), (LinkAction{Kind::Mod, "bb"}));
    // One bad entry discards the whole payload, including the valid link before it.
    on_deep_link_event(app, pending, R"(["talvorn://mod/aa","not a url"])");
    on_deep_link_event(app, pending, R"(["talvorn://mod/aa"] x)");
    EXPECT_EQ(take_pending_link(pending), std::nullopt);

    // The links handled above raised the window too, so the count starts afresh.
    app.raised = 0;
    on_second_instance(app, pending, {"/opt/launcher"});
    EXPECT_EQ(app.raised, 1);
    EXPECT_EQ(take_pending_link(pending), std::nullopt);
    // A link counts only as the sole argument after the program path; "extra" makes it none.
    on_second_instance(app, pending, {"/opt/launcher", "talvorn://join/abc", "extra"});
    EXPECT_EQ(take_pending_link(pending), std::nullopt);
    on_second_instance(app, pending, {"/opt/launcher", "TALVORN://join/abc"});
    EXPECT_EQ(take_pending_link(pending), (LinkAction{Kind::Join, "abc"}));
    EXPECT_EQ(link_of_start({"/opt/launcher", "https://x"}), std::nullopt);
}

}  // namespace
}  // namespace talvorn::app
