/*
 * Publishes mods on a fake hub, installs them and checks the answer, the saved state, the cache
 * folder and, in places, the requests the hub received. A test routes a mod document with mod(),
 * adds a release with release(), calls install() and then reads the outcome back with hub_state()
 * and hub_cache_dir(). Those two take no world argument, so a test builds its InstallWorld before
 * it touches the state. The expected texts are compared word for word unless their tail varies, in
 * which case only the start is checked.
 */
#include "talvorn/hub/hub_install.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_install_fixture.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/map_pack_files.hpp"
#include "talvorn/hub/verify_stamps.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using talvorn::testing::read_file;
using talvorn::testing::SignedStatementBuilder;
using testing::InstallWorld;
using testing::names_in;
using testing::zip_of;

// Zips the builder's members exactly as it hands them out. A test that needs a member to disagree
// with the signed statement calls archive_members() itself and changes the bytes before zipping.
std::vector<std::uint8_t> signed_archive(const SignedStatementBuilder& builder) {
    return testing::zip_members(builder.archive_members());
}

// Answers a copy of the first record with the slug. Callers pass hub_state() directly, and that
// temporary is gone after the call, so a pointer or reference into it would dangle.
std::optional<InstalledHubMod> record_of(const HubState& state, const std::string& slug) {
    for (const auto& record : state.installed) {
        if (record.slug == slug) return record;
    }
    return std::nullopt;
}

// Saves the default state with one record of a mod installed earlier.
void save_record(const std::string& slug, const std::string& name, const std::string& release_id,
                 std::optional<std::string> map_code = std::nullopt) {
    // Starts from the default state, not the saved one, so records saved earlier are lost. No
    // cache folder is made either: the record stands for a mod whose files are absent.
    HubState state = default_hub_state();
    InstalledHubMod record;
    record.slug = slug;
    record.name = name;
    record.release_id = release_id;
    record.map_code = std::move(map_code);
    state.installed.push_back(std::move(record));
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller would
    // run on with the state unsaved.
    ASSERT_TRUE(save_hub_state(state));
}

TEST(InstallHubMod, InstallsASignedContentModIntoTheCacheAndTheActiveProfile) {
    InstallWorld w;
    w.mod("hud", {{"name", "Better HUD"},
                  {"type", "content"},
                  {"summary", "Cleaner"},
                  {"author", "ann"},
                  {"category", 7}});  // not text: absent
    SignedStatementBuilder b("hud", "1.2.0");
    b.member("content/Hud.utoc", "toc").member("content/Hud.ucas", "cas");
    // Neither of these two is a container under content/, so they appear in no cached file and no
    // hash of the record below.
    b.member("talvorn.json", "{}").member("readme.txt", "hello");
    const auto archive = signed_archive(b);
    w.release("hud", "r-12", "1.2.0", archive, [&](nlohmann::json& status) {
        // The publisher named by the status wins over the author in the statement. A status that
        // names none leaves the statement's author, as the test with notices shows with u-1.
        status["published_by"] = "u-9";
        // The hub's fingerprint equals the one of the archive's key, so the expected record
        // carries no signature notice.
        status["signer_fingerprint"] = b.fingerprint();
    });

    auto installed = w.install("hud");
    ASSERT_TRUE(installed) << installed.error();

    const HubState state = hub_state();
    ASSERT_EQ(state.installed.size(), 1u);
    InstalledHubMod expected;
    expected.slug = "hud";
    expected.name = "Better HUD";
    expected.release_id = "r-12";
    expected.version = "1.2.0";
    expected.sha256 = sha256_hex(archive);
    // Two files, Hud.utoc and Hud.ucas, make one container, named by their common stem.
    expected.containers = {"Hud"};
    expected.summary = "Cleaner";
    expected.author = "ann";
    // The fixture's clock stands still at this second, which lets the whole record be compared at
    // once.
    expected.installed_at = 1'700'000'000;
    expected.signature_verified = true;
    // The keys are the names in the cache folder, without content/, and the hashes are of each
    // member's unpacked bytes, not of the archive.
    expected.container_hashes = {{"Hud.ucas", sha256_hex(std::string("cas"))},
                                 {"Hud.utoc", sha256_hex(std::string("toc"))}};
    expected.signer_fingerprint = b.fingerprint();
    expected.published_by = "u-9";
    // Set for a plain content mod as well, though it has no map files to keep.
    expected.map_files_kept = true;
    EXPECT_EQ(state.installed[0], expected);
    EXPECT_EQ(state.profiles, (std::vector<Profile>{{"Default", {{"hud", true}}}}));

    // The cache folder is named by the release id, not by the slug, so two releases of one mod
    // never share a folder.
    const fs::path cache = hub_cache_dir() / "r-12";
    EXPECT_EQ(names_in(cache), (std::vector<std::string>{"Hud.ucas", "Hud.utoc"}));
    EXPECT_EQ(read_file(cache / "Hud.utoc"), "toc");
    // What was just written counts as intact without being hashed again.
    const VerifyStamps stamps = load_verify_stamps();
    EXPECT_EQ(stamps.count("r-12/Hud.utoc"), 1u);
    EXPECT_EQ(stamps.count("r-12/Hud.ucas"), 1u);

    // Only the download carries no other header than the defaults; every path is the API's.
    EXPECT_EQ(w.requests(),
              (std::vector<std::string>{"GET /mods/hud", "GET /mods/hud/releases",
                                        "GET /releases/r-12", "GET /releases/r-12/download"}));
}

// Every refusal, in the order of the checks: each case starts from a hub whose "mod" would
// install, breaks one thing, and expects the text, no change to the state and no cache folder.
struct Refusal {
    std::string what;
    // Runs on a fresh world before the install and must route everything the install reaches
    // before the check under test.
    std::function<void(InstallWorld&)> setup;
    // Empty lets the install choose a release from the list; a value asks for exactly that one.
    std::optional<std::string> release_id;
    std::string error;
    // The requests the install made, when the case checks that it stopped early.
    std::optional<std::vector<std::string>> requests = std::nullopt;
    // The check comes after the cache folder was emptied and made (it is left empty).
    bool after_cache = false;
};

TEST(InstallHubMod, RefusesInTheOrderOfItsChecks) {
    const auto archive = zip_of(testing::content_members());
    const std::string hash = sha256_hex(archive);
    // Spells the same digest in capitals. The install compares the texts and not the bytes they
    // stand for, so this counts as a mismatch.
    std::string upper_hash = hash;
    for (auto& c : upper_hash)
        c = text::ascii_upper(c);
    // Both lambdas hold copies: the returned one is stored in the case table and runs long after
    // the tweak passed in here is gone.
    const auto publish = [archive](const std::function<void(nlohmann::json&)>& tweak) {
        return [archive, tweak](InstallWorld& w) {
            w.mod("mod");
            w.release("mod", "r1", "1.0", archive, tweak);
        };
    };
    // release() hashes and signs whatever archive it gets, so the hub's hash and release signature
    // fit. A refusal must then come from a check on the archive's contents.
    const auto with_archive = [](std::vector<std::uint8_t> other) {
        return [other](InstallWorld& w) {
            w.mod("mod");
            w.release("mod", "r1", "1.0", other);
        };
    };
    SignedStatementBuilder changed("mod", "1.0");
    changed.member("content/Mod.utoc", "toc of Mod").member("content/Mod.ucas", "cas of Mod");
    auto changed_members = changed.archive_members();
    // Swaps the bytes of content/Mod.ucas, the last member, after the statement was made over "cas
    // of Mod". The statement itself stays intact, so only the comparison with the member can fail.
    changed_members.back().bytes = {'x'};

    const std::vector<Refusal> cases = {
        {"a type of Map (capital M)",
         [&](InstallWorld& w) {
             // The type is compared with its case: "map" is a map pack, while "Map" falls among
             // the types that are refused. The mod document alone settles it, so the release list
             // is never asked for.
             w.mod("mod", {{"name", "Big Map"}, {"type", "Map"}});
             w.release("mod", "r1", "1.0", archive);
         },
         {},
         "Big Map is a Map mod \u2014 it executes code, so it installs from the signed set under "
         "Code mods, not from a hub archive.",
         std::vector<std::string>{"GET /mods/mod"}},
        {"a code mod",
         [&](InstallWorld& w) {
             // The document has no name, so the refusal text falls back to the slug.
             w.mod("mod", {{"type", "code"}});
             w.release("mod", "r1", "1.0", archive);
         },
         {},
         "mod is a code mod \u2014 it executes code, so it installs from the signed set under Code "
         "mods, not from a hub archive."},
        {"a release the list does not hold", publish({}), "r-other",
         "That release is not published"},
        {"no releases",
         [](InstallWorld& w) {
             w.mod("mod");
             w.hub.serve_releases("mod", R"({"releases":[]})");
         },
         {},
         "This mod has no published releases"},
        {"a release id of ..",
         [&](InstallWorld& w) {
             // The id becomes a folder name under the cache, where ".." would mean the folder
             // above it. The request list shows that it is refused before the release's status is
             // fetched.
             w.mod("mod");
             w.release("mod", "..", "1.0", archive);
         },
         {},
         "\"..\" is not a release id",
         std::vector<std::string>{"GET /mods/mod", "GET /mods/mod/releases"}},
        {"a release id with a slash",
         [&](InstallWorld& w) {
             // Only the list is served. Without a status or download route for this id, the
             // expected text can come only from a check on the id as listed.
             w.mod("mod");
             w.hub.serve_releases("mod", R"({"releases":[{"id":"a/b","version":"1.0"}]})");
         },
         {},
         "\"a/b\" is not a release id"},
        {"a release id with a backslash",
         [&](InstallWorld& w) {
             // The JSON escape decodes to a single backslash, a\b, and the refusal prints it
             // escaped again, which is why the expected literal doubles it.
             w.mod("mod");
             w.hub.serve_releases("mod", R"({"releases":[{"id":"a\\b","version":"1.0"}]})");
         },
         {},
         "\"a\\\\b\" is not a release id"},
        {"a release under review",
         publish([](nlohmann::json& s) { s["status"] = "in review"; }),
         {},
         "Release is in review, not published"},
        {"no hash",
         publish([](nlohmann::json& s) { s.erase("sha256"); }),
         {},
         "Hub has no hash for this release"},
        {"a download refused",
         [&](InstallWorld& w) {
             // The order matters: release() routes the download too, so the 403 has to be set
             // afterwards to take its place.
             publish({})(w);
             w.hub.route("GET", "/releases/r1/download", talvorn::testing::text_reply(403, "no"));
         },
         {},
         "Download failed: 403 Forbidden"},
        {"an upper-case hub hash",
         publish([&](nlohmann::json& s) { s["sha256"] = upper_hash; }),
         {},
         "Hash mismatch: hub says " + upper_hash + ", download is " + hash +
             ". Refusing to install."},
        {"a signature by another key",
         publish([&](nlohmann::json& s) {
             // A fresh key signs the right hash, so the signature is well formed and has the right
             // length. Only the key is wrong, which separates this from the text about a length of
             // 64 bytes.
             s["signature"] = talvorn::testing::TestSigningKey().sign_base64(hash);
         }),
         {},
         "Release signature does not verify against this launcher's key. Refusing to install."},
        {"a statement that does not match a member",
         with_archive(testing::zip_members(changed_members)),
         {},
         "Author signature does not verify: archive member content/Mod.ucas does not match its "
         "signature. Refusing to install."},
        {"a map code another mod uses",
         [](InstallWorld& w) {
             // A record is enough to hold a map code; the other mod needs no cached files. The hub
             // calls "mod" a content mod, so its code A1B is known only from the manifest in the
             // archive.
             save_record("other", "Other Map", "r0", "A1B");
             w.mod("mod");
             w.release("mod", "r1", "1.0", zip_of(testing::map_pack_members("A1B")));
         },
         {},
         "Other Map already uses the map code A1B. Uninstall it first."},
        {"no containers",
         with_archive(zip_of({{"content/Mod.pak", "x"}, {"map/level.json", "{}"}})),
         {},
         "Archive holds no containers under content/",
         std::nullopt,
         true},
        {"a member name that is not UTF-8",
         with_archive(zip_of({{"content/Mod.utoc", "t"}, {"content/Mod\xff.ucas", "c"}})),
         {},
         "The archive holds the member \"content/Mod\\xff.ucas\", whose name is not valid UTF-8. "
         "Refusing to install."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each case keeps records, routes and logged requests of one case out of
        // the next.
        InstallWorld w;
        c.setup(w);
        // Taken after the setup, because the map code case saves a record there and that record
        // must survive the refusal.
        const HubState before = hub_state();
        auto installed = w.install("mod", c.release_id);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(hub_state(), before);
        // Files written before the failure went to a sibling of the release's folder, which
        // is taken away again: nothing of the release stays in the cache.
        if (c.after_cache) {
            // is_empty throws on a missing path, so this also shows that the cache folder itself
            // was made.
            EXPECT_TRUE(fs::is_empty(hub_cache_dir()));
        }
        EXPECT_FALSE(fs::exists(hub_cache_dir() / "r1"));
        if (c.requests) {
            EXPECT_EQ(w.requests(), *c.requests);
        }
    }
}

TEST(InstallHubMod, AnEmptyStatusSignatureInstallsUnsignedEvenBesideAValidListSignature) {
    InstallWorld w;
    w.mod("mod", {{"name", "Mod"}, {"type", 3}});  // a type that is not text: content
    const auto archive = zip_of(testing::content_members());
    // The field is present but empty. That counts as the hub's answer, so the install does not
    // turn to the list's signature.
    w.release("mod", "r1", "1.0", archive, [](nlohmann::json& s) { s["signature"] = ""; });
    w.listed("mod", 0)["signature"] = w.key.sign_base64(sha256_hex(archive));
    // listed() changes only the fixture's copy. The hub goes on serving the old list until it is
    // published again.
    w.republish_list("mod");

    ASSERT_TRUE(w.install("mod"));
    auto record = record_of(hub_state(), "mod");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->signature_verified);
    EXPECT_FALSE(record->signer_fingerprint);

    // Without a status signature the list's counts, and a blank one is checked, not skipped.
    InstallWorld v;
    v.mod("mod");
    v.release("mod", "r1", "1.0", archive, [](nlohmann::json& s) { s.erase("signature"); });
    v.listed("mod", 0)["signature"] = v.key.sign_base64(sha256_hex(archive));
    v.republish_list("mod");
    ASSERT_TRUE(v.install("mod"));
    EXPECT_TRUE(record_of(hub_state(), "mod")->signature_verified);

    InstallWorld blank;
    blank.mod("mod");
    // One space is not empty, so it goes to the signature check and fails there on its length,
    // unlike the empty text above.
    blank.release("mod", "r1", "1.0", archive, [](nlohmann::json& s) { s["signature"] = " "; });
    auto refused = blank.install("mod");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Release signature is not 64 bytes");
}

// Which members become cached container files, and that nothing lands outside the cache folder.
TEST(InstallHubMod, CachesOnlyContainerFilesUnderContentFlattened) {
    InstallWorld w;
    w.mod("mod");
    // Three of these thirteen are kept. The folder and the extension are matched with their case,
    // a name needs a stem before its extension, and ".." or a backslash rules a member out, even
    // in a..b.utoc. The others are passed over without failing the install, unlike a name that is
    // not UTF-8.
    const testing::Members members = {
        {"content/Mod.utoc", "toc"},
        {"content/Mod.ucas", "cas"},
        {"content/sub/Extra.ucas", "extra"},
        {"content/.utoc", "x"},
        {"content/Mod.UTOC", "x"},
        {"Content/Mod.utoc", "x"},
        {"content/Mod.utoc.bak", "x"},
        {"content/a..b.utoc", "x"},
        {"content/C:\\Mod.utoc", "x"},
        {"content/sub\\Mod.utoc", "x"},
        {"content/../../Escape.utoc", "x"},
        {"content/dir/", ""},
        {"readme.txt", "x"},
    };
    w.release("mod", "r1", "1.0", zip_of(members));

    ASSERT_TRUE(w.install("mod"));
    auto record = record_of(hub_state(), "mod");
    ASSERT_TRUE(record);
    // A container is counted by its .utoc. Extra.ucas has none, so it is cached and hashed but not
    // listed here.
    EXPECT_EQ(record->containers, (std::vector<std::string>{"Mod"}));
    EXPECT_EQ(record->container_hashes,
              (std::map<std::string, std::string>{{"Extra.ucas", sha256_hex(std::string("extra"))},
                                                  {"Mod.ucas", sha256_hex(std::string("cas"))},
                                                  {"Mod.utoc", sha256_hex(std::string("toc"))}}));
    EXPECT_EQ(names_in(hub_cache_dir() / "r1"),
              (std::vector<std::string>{"Extra.ucas", "Mod.ucas", "Mod.utoc"}));
    // The data folder gained the state, its lock, the stamps, the cache, the hub change lock and
    // the mirror journal (the mirror is the caller's step), and nothing else was written
    // anywhere in the environment.
    for (const auto& item : fs::recursive_directory_iterator(w.game.env().root())) {
        if (!item.is_regular_file()) continue;
        // For a file outside the data folder the relative path begins with "..", which matches
        // none of the accepted names. The one comparison therefore also catches files written
        // elsewhere under the root.
        const std::string file = fs::relative(item.path(), w.game.env().launcher_data()).string();
        EXPECT_THAT(file,
                    ::testing::AnyOf("hub_state.json", "hub_state.json.lock", "verify_stamps.json",
                                     "hub_change.lock", "hub_mirror.json",
                                     ::testing::StartsWith("hub-cache/r1/")));
    }
}

// A → B → C → D, none installed: C may not install D at depth 2, and the texts chain up.
TEST(InstallHubMod, DependencyChainsStopTwoLevelsDown) {
    InstallWorld w;
    const std::vector<std::string> chain = {"A", "B", "C", "D"};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        w.mod(chain[i]);
        testing::Members members = testing::content_members(chain[i]);
        // D, the last of the chain, gets no manifest and so needs nothing.
        if (i + 1 < chain.size()) {
            // The nested braces give an array of one object, for A the text
            // {"deps":[{"slug":"B"}]}.
            members.push_back(
                {"talvorn.json", nlohmann::json{{"deps", {{{"slug", chain[i + 1]}}}}}.dump()});
        }
        w.release(chain[i], "r-" + chain[i], "1.0", zip_of(members));
    }
    auto installed = w.install("A");
    ASSERT_FALSE(installed);
    // Built from the inside out: each level puts its own "X needs Y: " before the text of the
    // dependency that failed, so the message reads as the path from A down to D.
    const std::string c_text = "C: dependencies nest too deeply at D";
    const std::string b_text = "B needs C: " + c_text;
    EXPECT_EQ(installed.error(), "A needs B: " + b_text);
    // B and C were reached before the refusal, yet neither is recorded: a mod's record is saved
    // only once its dependencies are in.
    EXPECT_TRUE(hub_state().installed.empty());
    EXPECT_FALSE(fs::exists(hub_cache_dir() / "r-D"));

    // With D installed first, the whole chain goes in, deepest first.
    ASSERT_TRUE(w.install("D"));
    // D is now met by its record, so C has nothing to install at depth 2 and the limit is not
    // touched.
    ASSERT_TRUE(w.install("A"));
    std::vector<std::string> order;
    for (const auto& record : hub_state().installed)
        order.push_back(record.slug);
    EXPECT_EQ(order, (std::vector<std::string>{"D", "C", "B", "A"}));
}

// A hub that lists the release being installed as a dependency's release too: the dependency
// is refused at once, naming both mods (it would otherwise wait for the hold its own install
// has on the release's staging folder), and nothing is installed.
TEST(InstallHubMod, ADependencyOnTheReleaseBeingInstalledIsRefused) {
    InstallWorld w;
    w.mod("mod");
    w.mod("lib");
    testing::Members members = testing::content_members();
    members.push_back({"talvorn.json", R"({"deps":[{"slug":"lib"}]})"});
    const auto archive = zip_of(members);
    w.release("mod", "r1", "1.0", archive);
    // Routes /releases/r1 and its download a second time with the same archive, so the lists of
    // both mods lead to one and the same release.
    w.release("lib", "r1", "1.0", archive);
    auto installed = w.install("mod", std::string("r1"));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "mod needs lib: The release r1 of lib is being installed as mod; the hub lists it "
              "under both mods. Refusing to install.");
    EXPECT_TRUE(hub_state().installed.empty());
    // Lists every name in the cache, so a staging folder left under another name would show up as
    // well as r1.
    EXPECT_EQ(names_in(hub_cache_dir()), std::vector<std::string>{});
}

// Refusals after the download, the last after the members were written into the staging
// folder: that folder goes with the refusal, and the cache holds nothing.
TEST(InstallHubMod, ARefusalAfterTheDownloadLeavesNothingInTheCache) {
    SignedStatementBuilder changed("mod", "1.0");
    changed.member("content/Mod.utoc", "toc of Mod").member("content/Mod.ucas", "cas of Mod");
    auto changed_members = changed.archive_members();
    changed_members.back().bytes = {'x'};
    const auto archive = zip_of(testing::content_members());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> archive;
        std::function<void(nlohmann::json&)> tweak;
        // Only the start of the text, since the rest carries hashes or the member's name.
        const char* starts;
    };
    const std::vector<Case> cases = {
        {"a hash mismatch", archive, [](nlohmann::json& s) { s["sha256"] = std::string(64, '0'); },
         "Hash mismatch: "},
        {"a statement that does not match a member",
         testing::zip_members(changed_members),
         {},
         "Author signature does not verify: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallWorld w;
        w.mod("mod");
        // The second case has an empty tweak, which release() tests for before calling it.
        w.release("mod", "r1", "1.0", c.archive, c.tweak);
        auto installed = w.install("mod");
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error(), ::testing::StartsWith(c.starts));
        EXPECT_EQ(names_in(hub_cache_dir()), std::vector<std::string>{});
    }
}

TEST(InstallHubMod, DependenciesAreSkippedOrSatisfiedByTheirRecord) {
    InstallWorld w;
    w.mod("lib");
    w.release("lib", "r-lib", "1.3", zip_of(testing::content_members("Lib")));
    ASSERT_TRUE(w.install("lib"));
    w.mod("mod");
    testing::Members members = testing::content_members();
    // The version 1.3 installed above satisfies the range >=1.2, so the ranged entry needs no
    // newer release.
    members.push_back({"talvorn.json", R"({"deps":[{"slug":5},"lib",{"slug":"lib"},
                                                   {"slug":"lib","range":">=1.2"}]})"});
    w.release("mod", "r1", "1.0", zip_of(members));
    // Marks where the log stands after lib's own install, whose requests must not be counted
    // below.
    const auto before = w.requests().size();
    ASSERT_TRUE(w.install("mod"));
    // lib was never fetched again: an element without a text slug is skipped, the others met.
    const auto requests = w.requests();
    // The release id r-lib contains the slug, so one search finds requests for the mod, its list,
    // its status and its download.
    EXPECT_EQ(
        std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                      [](const std::string& r) { return r.find("lib") != std::string::npos; }),
        0);

    // A manifest that is not JSON has no dependencies at all.
    InstallWorld v;
    v.mod("mod");
    testing::Members broken = testing::content_members();
    // The closing brace is missing. No mod "gone" is on the hub, so the install could not succeed
    // if the dependency were read after all.
    broken.push_back({"talvorn.json", R"({"deps":[{"slug":"gone"}])"});
    v.release("mod", "r1", "1.0", zip_of(broken));
    EXPECT_TRUE(v.install("mod"));
}

TEST(InstallHubMod, HeadlessInstallsNeverPullDependencies) {
    struct Case {
        std::string what;
        // Empty means lib is neither installed nor published on the hub.
        std::optional<std::string> installed_version;
        // Removes one cached file after lib's install, so that its record promises more than the
        // cache holds.
        bool break_cache = false;
        std::string error;
    };
    // Version 1.0 fails the range >=1.2. Version 1.5 meets it, but with a file gone the dependency
    // counts as unmet all the same and gets the same advice to update. The text for a missing mod
    // leaves the range out.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false,
         "Map needs lib, which is not installed. Install it from the TALVORN launcher and restart "
         "the game."},
        {"too old", "1.0", false,
         "Map needs lib >=1.2, and 1.0 is installed. Update it from the TALVORN launcher and "
         "restart the game."},
        {"files lost", "1.5", true,
         "Map needs lib >=1.2, and 1.5 is installed. Update it from the TALVORN launcher and "
         "restart the game."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallWorld w;
        if (c.installed_version) {
            w.mod("lib");
            w.release("lib", "r-lib", *c.installed_version,
                      zip_of(testing::content_members("Lib")));
            ASSERT_TRUE(w.install("lib"));
            if (c.break_cache) fs::remove(hub_cache_dir() / "r-lib" / "Lib.ucas");
        }
        w.mod("map", {{"name", "Map"}, {"type", "map"}});
        w.release("map", "r-map", "1.0",
                  zip_of(testing::map_pack_members(
                      "A1B", {{"deps", {{{"slug", "lib"}, {"range", ">=1.2"}}}}})));
        // Passing an observer is what makes an install headless, even one without a callback as
        // here; a null observer means the install comes from the page.
        DownloadObserver observer;
        auto installed = w.install("map", std::nullopt, &observer);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_FALSE(record_of(hub_state(), "map"));
    }
}

TEST(InstallHubMod, HeadlessMapPackKeepsItsMapFilesAndReportsProgress) {
    InstallWorld w;
    w.mod("map", {{"name", "Map"}, {"type", "content"}});  // the manifest makes it a map pack
    const auto archive = zip_of(testing::map_pack_members("Z9Z"));
    w.release("map", "r-map", "2.0", archive);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    DownloadObserver observer;
    // Differs from the archive's real size on purpose. The last report below gives archive.size()
    // as the total, so this figure yields to the real one.
    observer.expected_total = 12345;
    observer.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        progress.emplace_back(received, total);
    };
    auto installed = w.install("map", std::nullopt, &observer);
    ASSERT_TRUE(installed) << installed.error();
    // Must stop the test when nothing was reported, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{
                                   archive.size(), archive.size()}));

    auto record = record_of(hub_state(), "map");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->map_code, "Z9Z");
    EXPECT_EQ(record->containers, (std::vector<std::string>{"Level"}));
    std::vector<std::string> keys;
    for (const auto& [key, hash] : record->container_hashes)
        keys.push_back(key);
    // Map files keep their map/ path and subfolders, while containers are flattened to a bare
    // name. The manifest is read but not cached. The keys come sorted by byte, so the capital L
    // stands before map/.
    EXPECT_EQ(keys, (std::vector<std::string>{"Level.ucas", "Level.utoc", "map/foliage/F.bin",
                                              "map/level.json", "map/registration.json"}));
    EXPECT_EQ(read_file(hub_cache_dir() / "r-map/map/foliage/F.bin"), "trees");
    EXPECT_EQ(record->container_hashes.at("map/foliage/F.bin"), sha256_hex(std::string("trees")));
    EXPECT_TRUE(missing_map_files(*record).empty());
    EXPECT_TRUE(cached_files_present(*record));

    // From the page, the same pack needs the multiplayer mods, which cannot be had here.
    InstallWorld page;
    page.mod("map", {{"name", "Map"}, {"type", "map"}});
    page.release("map", "r-map", "2.0", archive);
    auto refused = page.install("map");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("Map needs the multiplayer mods: "));
    // The pack itself was sound, as the headless install showed; the refusal over the code mods
    // still leaves no folder for it.
    EXPECT_FALSE(fs::exists(hub_cache_dir() / "r-map"));
}

TEST(InstallHubMod, ReinstallingRefillsTheCacheAndMovesTheRecordToTheEnd) {
    InstallWorld w;
    SignedStatementBuilder b("mod", "1.0");
    b.member("content/Mod.utoc", "toc").member("content/Mod.ucas", "cas");
    w.mod("mod");
    w.release("mod", "r1", "1.0", signed_archive(b));
    w.mod("other");
    w.release("other", "r-o", "1.0", zip_of(testing::content_members("Other")));
    ASSERT_TRUE(w.install("mod"));
    ASSERT_TRUE(w.install("other"));
    // Switches the mod off as a user would, so that the reinstall can be seen to respect it. The
    // first entry is "mod", which was installed first. The lambda states its return type because a
    // bare {} would not give one.
    ASSERT_TRUE(update_hub_state([](HubState& state) -> tl::expected<void, std::string> {
        state.profiles[0].entries[0].enabled = false;
        return {};
    }));
    // A file the release does not contain. It has to be gone afterwards, which shows that the
    // folder is replaced and not merely written over.
    talvorn::testing::write_file(hub_cache_dir() / "r1" / "Leftover.ucas", "old");
    const Profile profile_before = hub_state().profiles[0];

    ASSERT_TRUE(w.install("mod", "r1"));
    const HubState state = hub_state();
    ASSERT_EQ(state.installed.size(), 2u);
    // The record is taken out and appended again, whereas the profile's entry keeps its place: the
    // order of records tells the last install, the order of entries belongs to the user.
    EXPECT_EQ(state.installed[0].slug, "other");
    EXPECT_EQ(state.installed[1].slug, "mod");
    // The same key signed both times, so there is no change to report.
    EXPECT_FALSE(state.installed[1].signature_notice);
    EXPECT_EQ(state.profiles[0], profile_before);  // still disabled, still first
    EXPECT_EQ(names_in(hub_cache_dir() / "r1"), (std::vector<std::string>{"Mod.ucas", "Mod.utoc"}));
}

TEST(InstallHubMod, AnotherReleaseReplacesTheRecordAndItsCacheWithNotices) {
    InstallWorld w;
    w.mod("mod");
    // Each builder has a key of its own, so k1 and k2 stand for two signing devices of one author.
    SignedStatementBuilder k1("mod", "1.0");
    k1.member("content/Mod.utoc", "toc").member("content/Mod.ucas", "cas");
    w.release("mod", "r1", "1.0", signed_archive(k1));
    ASSERT_TRUE(w.install("mod"));

    // Key K2 signs 2.0; the hub recorded yet another key at publish and marks it revoked.
    SignedStatementBuilder k2("mod", "2.0");
    k2.member("content/Mod.utoc", "toc 2").member("content/Mod.ucas", "cas 2");
    w.release("mod", "r2", "2.0", signed_archive(k2), [](nlohmann::json& s) {
        s["signer_fingerprint"] = std::string(64, '0');
        s["signer_key_revoked"] = true;
    });
    // With r1 and r2 both listed and no id given, the install takes r2.
    ASSERT_TRUE(w.install("mod"));
    auto record = record_of(hub_state(), "mod");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->release_id, "r2");
    // The record keeps the fingerprint of the key that really signed the archive, not the one the
    // hub reports. The next install compares against this value.
    EXPECT_EQ(record->signer_fingerprint, k2.fingerprint());
    EXPECT_EQ(record->published_by, "u-1");  // the statement's author
    // Three findings joined by spaces into one text, in a set order: the hub's fingerprint, the
    // revocation, the change since the last install. They inform the user and do not stop the
    // install. Fingerprints are cut to their first 16 characters.
    EXPECT_EQ(record->signature_notice,
              "The archive's signing key differs from the one the hub recorded at publish. "
              "The author has revoked this signing key since publishing. "
              "The signing key changed since the last install (" +
                  k1.fingerprint().substr(0, 16) + "\u2026 \u2192 " +
                  k2.fingerprint().substr(0, 16) +
                  "\u2026). A new device of the author's is normal; check the mod page if this "
                  "surprises you.");
    // Once another release is in, the folder of the replaced one is removed, so the cache holds
    // one release of the mod.
    EXPECT_FALSE(fs::exists(hub_cache_dir() / "r1"));
    EXPECT_TRUE(fs::exists(hub_cache_dir() / "r2" / "Mod.utoc"));
    // The slug was already in the profile, so the update adds no second entry.
    EXPECT_EQ(hub_state().profiles[0].entries, (std::vector<ProfileEntry>{{"mod", true}}));

    // 3.0 comes without a statement.
    w.release("mod", "r3", "3.0", zip_of(testing::content_members()));
    ASSERT_TRUE(w.install("mod", "r3"));
    record = record_of(hub_state(), "mod");
    // The notice is written anew for each install: the three findings about 2.0 are gone. This one
    // rests on the previous record having a signer, which the new record no longer has.
    EXPECT_EQ(record->signature_notice,
              "Earlier releases of this mod were author-signed; this one is not.");
    EXPECT_FALSE(record->signer_fingerprint);
    EXPECT_FALSE(record->published_by);
}

TEST(InstallHubMod, AddsTheEntryToTheActiveProfileOnly) {
    InstallWorld w;
    // Saved before the install, so that the active profile is not the first one. An install that
    // simply took profiles[0] would fail here.
    HubState state = default_hub_state();
    state.profiles.push_back({"Second", {}});
    state.active = "Second";
    ASSERT_TRUE(save_hub_state(state));
    w.mod("mod");
    w.release("mod", "r1", "1.0", zip_of(testing::content_members()));
    ASSERT_TRUE(w.install("mod"));
    EXPECT_EQ(hub_state().profiles,
              (std::vector<Profile>{{"Default", {}}, {"Second", {{"mod", true}}}}));
}

TEST(InstallHubMod, TheDownloadCarriesTheStoredSignInOnly) {
    InstallWorld w;
    // Goes into the same key stores the install is given through its sources, which is where it
    // finds the key for the download.
    ASSERT_TRUE(
        save_stored_auth(StoredAuth{"the-key", testing::expected_user()}, w.sources.key_stores));
    w.mod("mod");
    w.release("mod", "r1", "1.0", zip_of(testing::content_members()));
    ASSERT_TRUE(w.install("mod"));
    for (const auto& request : w.hub.requests()) {
        const bool download = request.path.ends_with("/download");
        // An absent header compares equal to nullopt, but one sent with an empty value does not,
        // so the other requests must leave it out altogether.
        EXPECT_EQ(request.header("Authorization"),
                  download ? std::optional<std::string>("Bearer the-key") : std::nullopt)
            << request.path;
    }
}

TEST(HubInstall, MirrorsTheNewStateIntoTheGameAndAnswersIt) {
    InstallWorld w;
    w.mod("mod");
    w.release("mod", "r1", "1.0", zip_of(testing::content_members()));
    // Unlike install_hub_mod, this also carries the result into the game's folder and answers the
    // whole new state instead of nothing.
    auto state = hub_install("mod", std::nullopt, w.sources);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, hub_state());
    // A .pak stands beside the two container files although the archive holds none. The slug is
    // part of each name.
    EXPECT_EQ(testing::hub_names_in(w.game.paks()),
              (std::vector<std::string>{"pakchunk900-TALVORNHUB-mod-0_P.pak",
                                        "pakchunk900-TALVORNHUB-mod-0_P.ucas",
                                        "pakchunk900-TALVORNHUB-mod-0_P.utoc"}));

    // A refusal by the install comes back with its text unchanged.
    auto refused = hub_install("mod", std::string("r9"), w.sources);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "That release is not published");
}

// The cache folders an install empties are named only by plain release ids, and emptying one
// removes links themselves, never what they lead to.
TEST(InstallHubMod, RemovesOnlyReleaseFoldersAndNeverFollowsLinks) {
    InstallWorld w;
    // Lies beside the data folder within the test's root. keep.txt is the witness: if a removal
    // ever followed a link, it would be gone.
    const fs::path outside = w.game.env().root() / "outside";
    talvorn::testing::write_file(outside / "keep.txt", "keep");

    // A record whose release id would name the data folder itself.
    save_record("mod", "mod", "..");

    w.mod("mod");
    w.release("mod", "r1", "1.0", zip_of(testing::content_members()));
    ASSERT_TRUE(w.install("mod"));
    // Replacing a record clears the folder of its old release. With the id "..", that would have
    // been the folder this state file lies in.
    EXPECT_TRUE(fs::exists(hub_state_path()));
    EXPECT_EQ(record_of(hub_state(), "mod")->release_id, "r1");

    // Links inside the release's folder, and in place of a whole folder.
    fs::create_directory_symlink(outside, hub_cache_dir() / "r1" / "link");
    ASSERT_TRUE(w.install("mod", "r1"));
    EXPECT_EQ(names_in(hub_cache_dir() / "r1"), (std::vector<std::string>{"Mod.ucas", "Mod.utoc"}));
    // The reinstall removed the first link along with the folder's contents, so it is made again
    // for the next way of removal, when r2 replaces r1.
    fs::create_directory_symlink(outside, hub_cache_dir() / "r1" / "link");
    w.release("mod", "r2", "2.0", zip_of(testing::content_members()));
    ASSERT_TRUE(w.install("mod", "r2"));
    EXPECT_FALSE(fs::exists(hub_cache_dir() / "r1"));
    // Clears the real folder first, since a link cannot be created where something already exists.
    fs::remove_all(hub_cache_dir() / "r2");
    fs::create_directory_symlink(outside, hub_cache_dir() / "r2");
    ASSERT_TRUE(w.install("mod", "r2"));
    // The link itself was replaced by a real folder; had it been kept, the new files would have
    // landed in the outside folder.
    EXPECT_FALSE(fs::is_symlink(hub_cache_dir() / "r2"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    // Checked once at the end, after a reinstall, a replacement and a linked release folder, so it
    // covers all three.
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"keep.txt"}));
}

TEST(InstallHubMod, FromThePageAMapPackGetsItsCodeModsAndItsCodeIsCheckedAgainAtTheSave) {
    InstallWorld w;
    // Needed before the first install: a map pack installed from the page is refused when its code
    // mods cannot be had.
    w.serve_multiplayer_code_mods();
    // "first" depends on "second", and both carry the map code A1B: the code is free when
    // "first" checks it, then "second" takes it while "first" installs its dependency.
    w.mod("first", {{"name", "First"}, {"type", "map"}});
    w.release("first", "r-1", "1.0",
              zip_of(testing::map_pack_members("A1B", {{"deps", {{{"slug", "second"}}}}})));
    w.mod("second", {{"name", "Second"}, {"type", "map"}});
    w.release("second", "r-2", "1.0", zip_of(testing::map_pack_members("A1B")));

    // First finds A1B free, installs Second as its dependency, and then meets Second's record when
    // its own is about to be saved. A check at the start alone would leave two mods with one code.
    auto installed = w.install("first");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Second already uses the map code A1B. Uninstall it first.");
    const HubState state = hub_state();
    // The refusal does not undo the dependency: Second was installed in full and stays, with the
    // code.
    ASSERT_EQ(state.installed.size(), 1u);
    EXPECT_EQ(state.installed[0].slug, "second");
    EXPECT_EQ(state.installed[0].map_code, "A1B");
    // The code mods stay listed too, each switched on with a 1, although First was refused.
    EXPECT_EQ(read_file(w.game.game().ue4ss_dir() / "Mods/mods.txt"),
              "TALVORNCore : 1\nTALVORNLevelLoader : 1\nTALVORNLobby : 1\nTALVORNHud : 1\n");
}
}  // namespace
}  // namespace talvorn::hub
