/*
 * Checks how the launcher reads a mod's releases from the hub and decides which version counts as
 * newest. The fetch tests serve JSON from a fake hub, which must be given its reply before
 * `fetch_releases` runs, and compare the parsed list or the exact error text. The version tests
 * build on one another: `parse_version` splits the text, `compare_versions` orders the parts, and
 * choosing a release, offering an update and checking a minimum follow that order.
 */
#include "talvorn/hub/releases.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/fake_hub.hpp"

namespace talvorn::hub {
namespace {

using testing::FakeHub;
using testing::IsolatedEnv;
using testing::json_reply;

TEST(FetchReleases, ReadsTheListInTheHubsOrder) {
    IsolatedEnv env;
    FakeHub hub(env);
    // Unknown fields such as "size" are ignored and the field order does not matter. The last
    // entry leaves out both the channel and the signature.
    hub.serve_releases("hud", R"({"mod":"hud","releases":[
        {"id":"r1","version":"1.0","channel":"stable","signature":"c2ln","size":5},
        {"id":"r2","version":"2.0-beta","channel":"beta","signature":null},
        {"version":"0.9","id":"r0"}]})");
    auto releases = fetch_releases("hud");
    ASSERT_TRUE(releases) << releases.error();
    // A missing channel becomes an empty string, while a null and a missing signature both become
    // no value. The list is not sorted by version.
    EXPECT_EQ(*releases, (std::vector<HubRelease>{{"r1", "1.0", "stable", "c2ln"},
                                                  {"r2", "2.0-beta", "beta", std::nullopt},
                                                  {"r0", "0.9", "", std::nullopt}}));
    EXPECT_EQ(hub.requests().at(0).path, "/api/v1/mods/hud/releases");
    EXPECT_EQ(hub.requests().at(0).header("Authorization"), std::nullopt);
}

TEST(FetchReleases, Failures) {
    IsolatedEnv env;
    FakeHub hub(env);
    // The first two bodies have no "releases" to find, so their error speaks of null and gives no
    // position. Where a column is given, it is that of the last character read: in the third body,
    // null ends at column 16. A channel may be left out but may not be null, unlike a signature.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"items":[]})", "invalid type: null, expected a sequence"},
        {R"([])", "invalid type: null, expected a sequence"},
        {R"({"releases":null})", "invalid type: null, expected a sequence at line 1 column 16"},
        {R"({"releases":[],"releases":[]})", "duplicate field `releases`"},
        {R"({"releases":[{"version":"1"}]})", "missing field `id` at line 1 column 28"},
        {R"({"releases":[{"id":"r","version":"1","version":"2"}]})",
         "duplicate field `version` at line 1 column 46"},
        {R"({"releases":[{"id":null,"version":"1"}]})",
         "invalid type: null, expected a string at line 1 column 23"},
        {R"({"releases":[{"id":"r","version":"1","channel":null}]})",
         "invalid type: null, expected a string at line 1 column 51"},
        {R"({"releases":[{"id":"r","version":1}]})",
         "invalid type: integer `1`, expected a string at line 1 column 34"},
    };
    for (const auto& [body, text] : cases) {
        hub.serve_releases("m", body);
        auto releases = fetch_releases("m");
        ASSERT_FALSE(releases) << body;
        EXPECT_EQ(releases.error(), text) << body;
    }
    // Nothing was served for this slug, so the fake hub answers 404, and the error names both the
    // status and the full address.
    auto missing = fetch_releases("nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Hub returned 404 Not Found for " + hub.url("/mods/nothing-here/releases"));
}

TEST(FetchReleases, AnEmptyListPicksNothing) {
    IsolatedEnv env;
    FakeHub hub(env);
    hub.serve_releases("m", R"({"releases":[]})");
    auto releases = fetch_releases("m");
    // An empty list is a successful answer, so callers have to handle having no release to pick
    // separately from a failed fetch.
    ASSERT_TRUE(releases) << releases.error();
    EXPECT_TRUE(releases->empty());
    EXPECT_EQ(pick_latest_release(*releases), std::nullopt);
}

TEST(ReleaseStatus, RequiresAStatusAndTakesNullAsAbsent) {
    auto full = json::read_text<HubReleaseStatus>(
        R"({"sha256":"ab","signature":null,"status":"published","published_by":"kett",
            "signer_fingerprint":"fp","signer_key_revoked":false,"x":1})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(*full, (HubReleaseStatus{"ab", std::nullopt, "published", "kett", "fp", false}));
    // A missing field is noticed only once the object closes, so the column is that of the closing
    // brace.
    EXPECT_EQ(json::read_text<HubReleaseStatus>(R"({"sha256":"ab"})").error().to_string(),
              "missing field `status` at line 1 column 15");
    // Null stands for absent only in optional fields; the required status rejects it.
    EXPECT_EQ(json::read_text<HubReleaseStatus>(R"({"status":null})").error().to_string(),
              "invalid type: null, expected a string at line 1 column 14");
}

TEST(PickLatestRelease, PrefersReleasesOffTheBetaChannel) {
    struct Case {
        const char* label;
        std::vector<HubRelease> releases;
        const char* picked;
    };
    // A beta is picked only when there is nothing else, however new it is: 2.0 on beta loses to a
    // plain 1.0. The channel is compared with its case, so "Beta" counts as a normal channel. Of
    // equal versions the later one in the list wins.
    const std::vector<Case> cases = {
        {"beta is newer", {{"a", "1.0", "", {}}, {"b", "1.1", "beta", {}}}, "a"},
        {"betas only",
         {{"a", "1.0", "beta", {}}, {"b", "1.2", "beta", {}}, {"c", "1.1", "beta", {}}},
         "b"},
        {"equal versions", {{"a", "1.0", "", {}}, {"b", "1.0", "", {}}}, "b"},
        {"Beta is not beta", {{"a", "1.0", "stable", {}}, {"b", "2.0", "Beta", {}}}, "b"},
        {"first beta", {{"a", "2.0", "beta", {}}, {"b", "1.0", "", {}}}, "b"},
        {"release over rc", {{"a", "1.0", "", {}}, {"b", "1.0-rc.1", "", {}}}, "a"},
        {"longer wins", {{"a", "1.0.0", "", {}}, {"b", "1.0", "", {}}}, "a"},
        {"one", {{"a", "0.1", "beta", {}}}, "a"},
    };
    for (const auto& c : cases) {
        auto picked = pick_latest_release(c.releases);
        ASSERT_TRUE(picked) << c.label;
        EXPECT_EQ(picked->id, c.picked) << c.label;
    }
    EXPECT_EQ(pick_latest_release({}), std::nullopt);
}

TEST(ParseVersion, SplitsNumbersAndSuffix) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The text is cut at the first hyphen, and the part before it at each dot. A piece that is not
    // a number, or overflows 64 bits, counts as 0 and keeps its place. In "+5.++6.+" one leading
    // plus is accepted, giving 5, while "++6" and "+" give 0. The flag is true when no suffix
    // follows, and a bare trailing hyphen leaves none.
    const std::vector<std::pair<std::string, ParsedVersion>> cases = {
        {"1.2.3", {{1, 2, 3}, true, ""}},
        {"", {{0}, true, ""}},
        {"1..2", {{1, 0, 2}, true, ""}},
        {"v2.0", {{0, 0}, true, ""}},
        {"1.2+build", {{1, 0}, true, ""}},
        {"+5.++6.+", {{5, 0, 0}, true, ""}},
        {"007. 1", {{7, 0}, true, ""}},
        {"1.0-", {{1, 0}, true, ""}},
        {"1.0-rc.1-x", {{1, 0}, false, "rc.1-x"}},
        {"-beta", {{0}, false, "beta"}},
        {"18446744073709551615", {{max}, true, ""}},
        {"18446744073709551616.1", {{0, 1}, true, ""}},
    };
    for (const auto& [text, parsed] : cases)
        EXPECT_EQ(parse_version(text), parsed) << text;
}

TEST(CompareVersions, NumbersThenReleaseThenSuffixBytes) {
    const auto less = std::strong_ordering::less;
    const auto equal = std::strong_ordering::equal;
    const auto greater = std::strong_ordering::greater;
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering order;
    };
    // Number lists compare item by item and a longer one wins when the rest is equal, so "1.0" is
    // below "1.0.0". Suffixes compare as bytes, not as numbers: "beta.10" is below "beta.2"
    // because '1' comes before '2'. Bytes count as unsigned, so 0xC3 ranks above 'z'.
    const std::vector<Case> cases = {
        {"1.0", "1.0.0", less},
        {"1.0.0", "1.0.0-", equal},
        {"1.0-rc.1", "1.0", less},
        {"1.0-alpha", "1.0-beta", less},
        {"1.0-beta.10", "1.0-beta.2", less},
        {"1.0-beta", "1.0-beta.1", less},
        {"1.10", "1.9", greater},
        {"v2.0", "1.0", less},
        {"1.2+build", "1.0", equal},
        {"2", "1.9.9", greater},
        {"18446744073709551615", "18446744073709551614", greater},
        {"18446744073709551616", "0", equal},
        {"1.0-\xC3\xA9", "1.0-z", greater},
        {"", "0", equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Comparing with 0 on the left reverses an ordering, turning less into greater, so every
        // pair is also checked the other way round.
        EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.order) << c.b << " vs " << c.a;
    }
}

TEST(IsNewerVersion, OnlyWhenStrictlyGreater) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // These follow from the comparison rules: an added ".0" counts as an update, and rc.2 counts
    // as newer than rc.10.
    const std::vector<Case> cases = {
        {"1.10", "1.9", true},      {"1.0.0", "1.0", true},  {"1.0", "1.0-rc.1", true},
        {"1.0", "1.0", false},      {"1.0", "1.0.0", false}, {"1.0-rc.2", "1.0-rc.10", true},
        {"1.0.0", "1.0.0-", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(VersionSatisfies, OnlyALeadingMinimumCounts) {
    struct Case {
        std::optional<std::string> range;
        bool met;
    };
    const std::vector<Case> cases = {
        {">=1.2", true},
        {"^1.3", false},
        {"~ 1.2", true},
        {">= 1.4 <2.0", false},
        {"=1.2.0-beta", true},
        {"<2.0", true},
        {"*", true},
        {"v1.3", true},
        {std::nullopt, true},
        {"", true},
        {" >=  ", true},
        {"  ^1.2.0  ", true},
        {">=\t1.4", false},
        {"\xC2\xA0"
         "1.3",
         false},
        {">=1.2 <1.0", true},
        {"1.2.0.0", false},
        {"=>~^1.2.1", false},
    };
    for (const auto& c : cases) {
        // The view borrows the case's own string, and an absent range stays absent instead of
        // turning into an empty one.
        const auto range = c.range ? std::optional<std::string_view>(*c.range) : std::nullopt;
        EXPECT_EQ(version_satisfies("1.2.0", range), c.met) << c.range.value_or("(absent)");
    }
}

}  // namespace
}  // namespace talvorn::hub
