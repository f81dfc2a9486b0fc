/*
 * Runs the checks made before a play against a temporary game folder and local fake servers, then
 * compares the rows they send and the report they return. A test arranges a PreflightWorld first,
 * takes its sources, runs the checks with a RowLog callback, and reads the log once the run has
 * returned. Rows and report are compared with each other as well: a failed check has to appear
 * both as a "fail" row and in the unreachable list. Checks may finish in any order, so the tests
 * compare rows per key and fix an order across keys just where the code promises one. Hub answers
 * come from the fake hub, or from a function put into the sources when a test needs delays,
 * repairs or exceptions.
 */
#include "talvorn/preflight/update_checks.hpp"

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "preflight_world.hpp"
#include "support/recording_app.hpp"

namespace talvorn::preflight {
namespace {

using namespace std::chrono_literals;
using talvorn::testing::write_file;
using testing::PreflightWorld;
using testing::RowLog;
using Rows = std::vector<std::string>;

// The release id is "new-" plus the slug, the same form update_of gives, so an item expected here
// can equal one made from its answer. The field order has to follow PreflightItem, because the
// braces fill it by position.
PreflightItem content_item(const std::string& slug, const std::string& installed,
                           const std::string& latest, bool repair = false) {
    return {"content", slug, "Mod " + slug, installed, latest, "new-" + slug, repair};
}

// An update check of one hub mod that answers from a table by slug.
ModUpdateCheck answering(std::map<std::string, std::optional<hub::UpdateItem>> answers) {
    // Three outcomes fit in the return type: a slug missing from the table is an error, a slug
    // with nullopt is a mod that is current, and a slug with an item is an update. The table is
    // captured by copy, so the returned function stays usable after the argument is gone.
    return [answers](const hub::InstalledHubMod& mod)
               -> tl::expected<std::optional<hub::UpdateItem>, std::string> {
        auto found = answers.find(mod.slug);
        if (found == answers.end()) return tl::make_unexpected(std::string("no such mod"));
        return found->second;
    };
}

// The installed version is taken from the mod, so the row "1.0 → 2.0" follows from hub_mod's
// default version and the latest passed here. A repair text marks an offer made because files are
// missing.
hub::UpdateItem update_of(const hub::InstalledHubMod& mod, const std::string& latest,
                          std::optional<std::string> repair = std::nullopt) {
    hub::UpdateItem item;
    item.slug = mod.slug;
    item.name = mod.name;
    item.installed_version = mod.version;
    item.latest_version = latest;
    item.latest_release_id = "new-" + mod.slug;
    item.repair = std::move(repair);
    return item;
}

// Every source answers: the runtime and code mods behind and current, hub mods current, behind
// and failing against the real hub client; the rows of each key and the sorted report.
TEST(PreflightCheck, EveryRowAndItemOfARun) {
    PreflightWorld world;
    world.serve_runtime("1.1");
    world.install_runtime("1.0");
    // Four mods are in the set but three get folders: Delta is not installed, so it must have no
    // row and no item.
    world.serve_code_mods({{"Alpha", "1.2"}, {"Bravo", "0.3"}, {"Charlie", "2.0"}, {"Delta", "1"}});
    world.place_code_mod("Alpha", "1.0");
    world.place_code_mod("Bravo");
    world.place_code_mod("Charlie");
    // Charlie has no mod.json, so its version can come from nothing but this saved record. Bravo
    // has neither, which is why its row shows "?" and its item has no installed version.
    ASSERT_TRUE(hub::save_code_mod_record("Charlie", "2.0", ""));
    const auto current = world.hub_mod("current", "1.0");
    const auto behind = world.hub_mod("behind", "1.0");
    // No releases are served for this slug, so the real client gets an error for it while the two
    // other mods are answered.
    const auto failing = world.hub_mod("failing", "1.0");
    world.save_hub_mods({current, behind, failing});
    world.hub.serve_releases("current", R"({"releases":[{"id":"rel-current","version":"1.0"}]})");
    world.hub.serve_releases("behind", R"({"releases":[{"id":"new-behind","version":"2.0"}]})");
    world.hub.route("GET", "/releases/new-behind",
                    talvorn::testing::json_reply(200, R"({"changelog_md":"more"})"));

    RowLog log;
    const PreflightReport report = run_preflight_checks(log.callback(), world.sources());

    EXPECT_EQ(log.of("core"), (Rows{"pending", "running", "warn: 1.0 → 1.1"}));
    EXPECT_EQ(log.of("code"), (Rows{"pending", "running", "warn: 2 behind"}));
    EXPECT_EQ(log.of("code:Alpha"), (Rows{"warn: 1.0 → 1.2"}));
    EXPECT_EQ(log.of("code:Bravo"), (Rows{"warn: ? → 0.3"}));
    EXPECT_EQ(log.of("code:Charlie"), (Rows{"ok: v2.0"}));
    EXPECT_EQ(log.of("code:Delta"), Rows{});
    EXPECT_EQ(log.of("content:current"), (Rows{"pending", "running", "ok: v1.0"}));
    EXPECT_EQ(log.of("content:behind"), (Rows{"pending", "running", "warn: 1.0 → 2.0"}));
    // The size is asserted first because the next line indexes the third row. That line compares
    // just the prefix, as the rest of the text comes from the hub client.
    ASSERT_EQ(log.of("content:failing").size(), 3u);
    EXPECT_EQ(log.of("content:failing")[2].rfind("fail: ", 0), 0u);
    EXPECT_EQ(log.of("unsupported"), (Rows{"pending", "running", "ok: none"}));

    // The pending rows come first, in their order; the per-mod code rows between the summary's
    // running and its result.
    const auto rows = log.rows();
    // Six pending rows are core, code, three hub mods and unsupported. The assertion guards the
    // indexing in the loop, and index 5, the unsupported row, is the one in the "mods" group.
    ASSERT_GE(rows.size(), 6u);
    Rows first;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rows[i].state, "pending");
        EXPECT_EQ(rows[i].group, i == 5 ? "mods" : "updates");
        first.push_back(rows[i].key + " " + rows[i].label);
    }
    EXPECT_EQ(first,
              (Rows{"core TALVORN core (UE4SS)", "code Code mods (the signed set)",
                    "content:current Mod current", "content:behind Mod behind",
                    "content:failing Mod failing", "unsupported Mods TALVORN did not install"}));
    // Rows of other checks can fall between these, so the log is filtered before its order is
    // compared. The prefix "code" takes in both the summary key and the per-mod keys, but not
    // "content:" keys.
    std::vector<std::string> code_keys;
    for (const auto& row : rows) {
        if (row.key.rfind("code", 0) == 0 && row.state != "pending") code_keys.push_back(row.key);
    }
    EXPECT_EQ(code_keys, (Rows{"code", "code:Alpha", "code:Bravo", "code:Charlie", "code"}));

    // Alpha and Bravo are the "2 behind" of the summary row. Charlie and the current hub mod give
    // no item, and the failing one is counted under unreachable instead.
    const std::vector<PreflightItem> items = {
        {"core", "modpack", "TALVORN core (UE4SS)", "1.0", "1.1", std::nullopt, false},
        {"code", "Alpha", "Alpha", "1.0", "1.2", std::nullopt, false},
        {"code", "Bravo", "Bravo", std::nullopt, "0.3", std::nullopt, false},
        content_item("behind", "1.0", "2.0"),
    };
    EXPECT_EQ(report.items, items);
    EXPECT_EQ(report.unreachable, (Rows{"the hub, for 1 mod"}));
    EXPECT_TRUE(report.unsupported.empty());
    // Read after the run, so checked_at cannot be later than this unless the clock is set back.
    // The 60 seconds below leave room for a slow machine.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(static_cast<std::int64_t>(report.checked_at), now);
    EXPECT_GE(static_cast<std::int64_t>(report.checked_at), now - 60);

    auto json = json::to_compact(report);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->rfind(R"({"checked_at":)", 0), 0u);
    // The raw string needs the x delimiter because the label ends in a parenthesis followed by a
    // quote, which would close a plain one. An absent release id must be written as null, not left
    // out.
    EXPECT_NE(
        json->find(R"x("items":[{"kind":"core","id":"modpack","name":"TALVORN core (UE4SS)",)x"
                   R"("installed":"1.0","latest":"1.1","release_id":null,"repair":false})"),
        std::string::npos);
    EXPECT_NE(json->find(R"(],"unreachable":["the hub, for 1 mod"],"unsupported":[]})"),
              std::string::npos);
}

// Nothing answers: every update check fails with its source named, the hub's count in plural.
TEST(PreflightCheck, NoNetworkNamesEverySource) {
    PreflightWorld world;
    world.save_hub_mods({world.hub_mod("a"), world.hub_mod("b"), world.hub_mod("c")});
    world.env.set("TALVORN_HUB_URL", "http://127.0.0.1:9/api/v1");
    PreflightSources sources = world.sources();
    // Changing the root in this copy of the sources leaves the public key in place, so the failure
    // comes from the connection and not from a missing key.
    sources.release_server.root = "http://127.0.0.1:9";

    RowLog log;
    const PreflightReport report = run_preflight_checks(log.callback(), sources);
    ASSERT_EQ(report.unreachable.size(), 3u);
    const auto core = log.of("core").back();
    const auto code = log.of("code").back();
    // Both prefixes are asserted before substr(6) cuts off "fail: ", which is six characters long.
    // What is left is the detail that the unreachable texts must repeat.
    ASSERT_EQ(core.rfind("fail: ", 0), 0u);
    ASSERT_EQ(code.rfind("fail: ", 0), 0u);
    // The three checks finish in any order; the texts carry the rows' details.
    std::set<std::string> unreachable(report.unreachable.begin(), report.unreachable.end());
    EXPECT_EQ(unreachable, (std::set<std::string>{"the release server: " + core.substr(6),
                                                  "the signed code-mod set: " + code.substr(6),
                                                  "the hub, for 3 mods"}));
    for (const char* key : {"content:a", "content:b", "content:c"})
        EXPECT_EQ(log.of(key).back().rfind("fail: ", 0), 0u) << key;
    EXPECT_TRUE(report.items.empty());
}

// The core and code-mod checks' own outcomes, one world per case.
TEST(PreflightCheck, CoreAndCodeModOutcomes) {
    // The row lists are whole histories of a key, from pending to result, so an extra or missing
    // row fails the case too. The unsupported list must not be empty, since its last entry is read
    // below.
    struct Case {
        const char* name;
        std::function<void(PreflightWorld&)> arrange;
        Rows core;
        Rows code;
        Rows unreachable;
        Rows unsupported;
    };
    const Case cases[] = {
        {"core not installed although an update is offered",
         [](PreflightWorld& w) {
             // No runtime record is written, so the offer of 1.1 must lead to neither a warning
             // nor an item.
             w.serve_runtime("1.1");
             w.serve_code_mods({});
         },
         {"pending", "running", "ok: not installed"},
         {"pending", "running", "ok: all current"},
         {},
         {"pending", "running", "ok: none"}},
        {"core current",
         [](PreflightWorld& w) {
             w.serve_runtime("1.1");
             w.install_runtime("1.1");
             w.serve_code_mods({});
         },
         {"pending", "running", "ok: v1.1"},
         {"pending", "running", "ok: all current"},
         {},
         {"pending", "running", "ok: none"}},
        {"a set whose signature does not verify",
         [](PreflightWorld& w) {
             w.serve_runtime("1.1");
             w.serve_code_mods({{"Alpha", "2.0"}});
             // Alpha would be behind, at 1.0 against 2.0, if the set were accepted. The loop below
             // expects no row and no item for it, so nothing from an unverified set may be used.
             w.place_code_mod("Alpha", "1.0");
             // The signature is made with the right key over different bytes, so it is well formed
             // and fails on the content alone.
             w.releases.publish_code_mods_signature(
                 talvorn::testing::text_reply(200, w.releases.key().sign_base64("other bytes")));
         },
         {"pending", "running", "ok: not installed"},
         {"pending", "running", "fail: the signed code-mod set does not verify"},
         {"the signed code-mod set: the signed code-mod set does not verify"},
         {"pending", "running", "ok: none"}},
        {"game not found",
         [](PreflightWorld& w) {
             w.serve_runtime("1.1");
             w.serve_code_mods({});
             // Replaces the folder the world set when it was built. The code-mod check needs the
             // game and fails, while the core check still ends in "not installed" and the search
             // for other mods in "none".
             w.env.set("TALVORN_GAME_DIR", (w.game / "nowhere").string());
         },
         {"pending", "running", "ok: not installed"},
         {"pending", "running", "fail: Game not found"},
         {"the signed code-mod set: Game not found"},
         {"pending", "running", "ok: none"}},
        {"release server answers 500 for the runtime",
         [](PreflightWorld& w) {
             // The route is set directly because publish_manifest serves a good reply. The
             // code-mod check uses the same server and must still succeed.
             w.releases.http().route("GET", "/runtime/latest/manifest.json",
                                     talvorn::testing::text_reply(500, "down"));
             w.serve_code_mods({});
         },
         {"pending", "running", "fail: Manifest request returned 500 Internal Server Error"},
         {"pending", "running", "ok: all current"},
         {"the release server: Manifest request returned 500 Internal Server Error"},
         {"pending", "running", "ok: none"}},
        {"a mod the launcher did not install",
         [](PreflightWorld& w) {
             w.serve_runtime("1.1");
             w.serve_code_mods({});
             write_file(w.game / "Duvivorar/Content/Paks/Foreign_P.pak", "x");
         },
         {"pending", "running", "ok: not installed"},
         {"pending", "running", "ok: all current"},
         {},
         {"pending", "running", "warn: 1 found"}},
        {"hub containers and the map registration, whatever chunk number they keep",
         [](PreflightWorld& w) {
             w.serve_runtime("1.1");
             w.serve_code_mods({});
             const std::filesystem::path paks = w.game / "Duvivorar/Content/Paks";
             // No hub mod is saved in the state here, so these files have to be recognised by
             // their names. Chunk numbers 5, 901 and 996 all have to pass, in each of the three
             // extensions.
             for (const char* extension : {".utoc", ".ucas", ".pak"}) {
                 write_file(
                     paks / (std::string("pakchunk5-TALVORNHUB-shader-pack-0_P") + extension), "x");
                 write_file(paks / (std::string("pakchunk901-TALVORNHUB-plain-0_P") + extension),
                            "x");
                 write_file(paks / (std::string("pakchunk996-TALVORNREG_P") + extension), "x");
             }
         },
         {"pending", "running", "ok: not installed"},
         {"pending", "running", "ok: all current"},
         {},
         {"pending", "running", "ok: none"}},
    };
    for (const auto& c : cases) {
        // A new world per case keeps one case's served files, game folder and environment from
        // reaching the next.
        PreflightWorld world;
        c.arrange(world);
        RowLog log;
        const PreflightReport report = run_preflight_checks(log.callback(), world.sources());
        EXPECT_EQ(log.of("core"), c.core) << c.name;
        EXPECT_EQ(log.of("code"), c.code) << c.name;
        EXPECT_EQ(report.unreachable, c.unreachable) << c.name;
        EXPECT_EQ(log.of("unsupported"), c.unsupported) << c.name;
        // The expected count is derived from the last row: "warn: 1 found" means one entry in the
        // report, and each other ending means none.
        EXPECT_EQ(report.unsupported.size(), c.unsupported.back() == "warn: 1 found" ? 1u : 0u)
            << c.name;
        // No code-mod row of its own when the check failed; no hub rows without hub mods.
        for (const auto& key : log.keys()) {
            // The colon matters: the summary key "code" is allowed here, and a key such as
            // "code:Alpha" is not.
            EXPECT_NE(key.rfind("code:", 0), 0u) << c.name << " " << key;
            EXPECT_NE(key.rfind("content:", 0), 0u) << c.name << " " << key;
        }
        EXPECT_TRUE(report.items.empty()) << c.name;
    }
}

// Items come back in rank order whatever finishes first: the core answers last, and the hub
// mods finish in reverse order.
TEST(PreflightCheck, ItemsInRankOrderWhateverFinishesFirst) {
    PreflightWorld world;
    talvorn::testing::Reply slow_runtime = talvorn::testing::text_reply(
        200, R"({"version":"2.0","ue4ss_version":"3.0","files":[]})", "application/json");
    // Longer than the longest hub sleep below, 180 ms, so the core item is ready well after the
    // hub mods could have delivered theirs.
    slow_runtime.head_delay = 400ms;
    world.releases.http().route("GET", "/runtime/latest/manifest.json", slow_runtime);
    world.install_runtime("1.0");
    world.serve_code_mods({{"Alpha", "2.0"}});
    world.place_code_mod("Alpha", "1.0");
    std::vector<hub::InstalledHubMod> mods;
    for (int i = 0; i < 6; ++i)
        mods.push_back(world.hub_mod(fmt::format("m{}", i)));
    world.save_hub_mods(mods);

    PreflightSources sources = world.sources();
    sources.check_mod_update = [&](const hub::InstalledHubMod& mod)
        -> tl::expected<std::optional<hub::UpdateItem>, std::string> {
        // Takes the number from the slug, "m4" giving 4, which works for single digits only. The
        // sleep falls from 180 ms for m0 to 30 ms for m5, so mods earlier in the list take longer.
        const int i = mod.slug[1] - '0';
        std::this_thread::sleep_for(std::chrono::milliseconds(30 * (6 - i)));
        // m2 is current and so leaves a gap: the order must go from m1 to m3.
        if (i == 2) return std::nullopt;
        return update_of(mod, "1.1", i == 4 ? std::optional<std::string>("lost") : std::nullopt);
    };
    RowLog log;
    const PreflightReport report = run_preflight_checks(log.callback(), sources);

    std::vector<std::string> order;
    for (const auto& item : report.items)
        order.push_back(item.kind + ":" + item.id);
    EXPECT_EQ(order, (Rows{"core:modpack", "code:Alpha", "content:m0", "content:m1", "content:m3",
                           "content:m4", "content:m5"}));
    // Index 5 is m4, after core, Alpha, m0, m1 and m3. Its repair text becomes the flag in the
    // item and changes the row to "again: files missing"; the word "lost" itself is not shown.
    EXPECT_EQ(report.items[5], content_item("m4", "1.0", "1.1", true));
    EXPECT_EQ(log.of("content:m4").back(), "warn: v1.1 again: files missing");
    EXPECT_EQ(log.of("content:m2").back(), "ok: v1.0");
}

// A check that throws becomes that mod's "fail" row; the other mods are still checked.
TEST(PreflightCheck, AThrowingHubCheckIsAFailedRow) {
    PreflightWorld world;
    // With no runtime installed and an empty code-mod set, the report can hold nothing but what
    // the hub checks add.
    world.serve_runtime("1.0");
    world.serve_code_mods({});
    const auto a = world.hub_mod("a");
    const auto b = world.hub_mod("b");
    const auto c = world.hub_mod("c");
    world.save_hub_mods({a, b, c});
    PreflightSources sources = world.sources();
    // b is not in the table because the wrapper below throws before asking it. That keeps the
    // thrown failure apart from the "no such mod" error.
    auto answers = answering({{"a", std::nullopt}, {"c", update_of(c, "2.0")}});
    sources.check_mod_update = [answers](const hub::InstalledHubMod& mod)
        -> tl::expected<std::optional<hub::UpdateItem>, std::string> {
        if (mod.slug == "b") throw std::runtime_error("the check broke");
        return answers(mod);
    };
    RowLog log;
    const PreflightReport report = run_preflight_checks(log.callback(), sources);
    EXPECT_EQ(log.of("content:a").back(), "ok: v1.0");
    EXPECT_EQ(log.of("content:b"), (Rows{"pending", "running", "fail: the check broke"}));
    EXPECT_EQ(log.of("content:c").back(), "warn: 1.0 → 2.0");
    EXPECT_EQ(report.items, (std::vector<PreflightItem>{content_item("c", "1.0", "2.0")}));
    // A thrown check counts as one unreachable mod, just like a check that returns an error.
    EXPECT_EQ(report.unreachable, (Rows{"the hub, for 1 mod"}));
}

// Ten mods against a hub with 100 ms of latency: four requests at once, never more.
TEST(PreflightCheck, AtMostFourHubRequestsAtOnce) {
    PreflightWorld world;
    std::vector<hub::InstalledHubMod> mods;
    for (int i = 0; i < 10; ++i) {
        mods.push_back(world.hub_mod(fmt::format("m{}", i)));
        // The release id "r" differs from the installed "rel-m0" while the version is equal, and
        // the mod must still count as current.
        world.hub.serve_releases(fmt::format("m{}", i),
                                 R"({"releases":[{"id":"r","version":"1.0"}]})");
    }
    // The delay keeps requests open long enough to overlap. Without it they could end before the
    // next ones start, and the highest count might stay below four.
    world.hub.set_head_delay(100ms);
    RowLog log;
    std::vector<PreflightItem> items;
    std::vector<std::string> unreachable;
    // Called directly and not through run_preflight_checks, so the rows below start at "running"
    // with no "pending" before them. The mods are passed in as a list and need not be saved in the
    // state.
    check_content_updates(
        log.callback(), [&](PreflightItem item) { items.push_back(std::move(item)); },
        [&](std::string text) { unreachable.push_back(std::move(text)); }, mods, world.sources());
    // Equality tests both sides: fewer than four would mean the checks do not run side by side,
    // more would break the limit. Ten requests in total means one for each mod.
    EXPECT_EQ(world.hub.max_in_flight(), 4u);
    EXPECT_EQ(world.hub.requests().size(), 10u);
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(unreachable.empty());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(log.of(fmt::format("content:m{}", i)), (Rows{"running", "ok: v1.0"}));
}

// Goes through preflight_check, which sends each row to the app as JSON; the returned value is
// dropped because the events are what is tested. With no hub mods and no usable code-mod set,
// three checks send three rows each, which makes the nine payloads.
TEST(PreflightCheck, RowsReachTheWindowAsProgressEvents) {
    PreflightWorld world;
    auto app = std::make_shared<talvorn::testing::RecordingApp>();
    world.env.set("TALVORN_GAME_DIR", (world.game / "nowhere").string());
    PreflightSources sources = world.sources();
    sources.release_server.root = "http://127.0.0.1:9";
    (void)preflight_check(app, sources);
    const auto payloads = app->payloads("preflight-progress");
    ASSERT_EQ(payloads.size(), 9u);
    // The first and last payloads alone are compared, since the core and code rows between them
    // can come in varying order. A pending row has no detail, and that is sent as null.
    EXPECT_EQ(payloads[0], R"x({"group":"updates","key":"core","label":"TALVORN core (UE4SS)",)x"
                           R"("state":"pending","detail":null})");
    EXPECT_EQ(payloads[8],
              R"({"group":"mods","key":"unsupported",)"
              R"("label":"Mods TALVORN did not install","state":"ok","detail":"none"})");
}

}  // namespace
}  // namespace talvorn::preflight
