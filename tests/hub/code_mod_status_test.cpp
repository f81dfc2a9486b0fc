/*
 * Checks how installed mod folders are judged against the published set and the local install
 * records. A test builds archives through CodeModWorld, fills the mods folder by installing or by
 * writing files, publishes a set and reads the rows of code_mods_status. A folder is compared with
 * the tree hash in its record. Where the record has no hash, the set's archive is downloaded
 * instead, and a match is saved so that later calls need no download. The tests at the end call
 * the helpers for tree hashes, mod.json and update lists directly.
 */
#include "talvorn/hub/code_mod_status.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code_mod_fixture.hpp"
#include "talvorn/hub/code_mod_install.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/code_mod_tree.hpp"
#include "talvorn/hub/lobby_join.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing_support::CodeModWorld;
using testing_support::Members;
using Integrity = CodeModIntegrity;

// The part of a row that depends on the local folder and its record. installed_version is nullopt
// when the mod is not installed, but an empty text when its folder exists and no version is known
// for it.
struct Seen {
    std::optional<std::string> installed_version;
    bool update_available;
    Integrity integrity;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Keys the rows by id, so comparisons ignore the order of the rows. A repeated id would overwrite
// the earlier row.
std::map<std::string, Seen> seen(const CodeModsStatus& status) {
    std::map<std::string, Seen> out;
    for (const auto& row : status.mods) {
        out[row.id] = {row.installed_version, row.update_available, row.integrity};
    }
    return out;
}

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Seen. Printing "null" keeps nullopt apart from an empty version: an absent mod starts with
// "null/0/", a folder without a record with "/1/".
void PrintTo(const Seen& s, std::ostream* os) {
    *os << (s.installed_version ? *s.installed_version : "null") << "/" << s.update_available << "/"
        << to_string(s.integrity);
}

// The names include the mod's folder, so the same list serves as archive members and as paths
// below the mods folder. One file lies in a subfolder, so the tree hash has to cover nested paths.
const Members foo_files = {{"Foo/Scripts/main.lua", "main"}, {"Foo/data.txt", "data"}};

TEST(CodeModStatus, JudgesEachFolderAgainstItsRecord) {
    CodeModWorld world;
    const auto intact = world.mod("Intact", "1.0", {{"Intact/a.lua", "a"}});
    const auto added = world.mod("Added", "1.0", {{"Added/a.lua", "a"}});
    const auto changed = world.mod("Changed", "1.0", {{"Changed/a.lua", "a"}});
    const auto removed =
        world.mod("Removed", "1.0", {{"Removed/a.lua", "a"}, {"Removed/b.lua", "b"}});
    // Installing records the version and tree hash of the folder as it is now, so it has to come
    // before the changes below.
    for (const auto& entry : {intact, added, changed, removed}) {
        ASSERT_TRUE(install_code_mod(entry, world.mods()));
    }
    write_file(world.mods() / "Added/new.lua", "n");
    // The new content has the same length as the old one, so only a comparison of contents can
    // notice it. The version stays 1.0, which is why a modified folder still reports no update.
    write_file(world.mods() / "Changed/a.lua", "A");
    fs::remove(world.mods() / "Removed/b.lua");

    const auto older = world.mod("Older", "1.1", {{"Older/a.lua", "a"}});
    write_file(world.mods() / "Older/a.lua", "a");
    const auto newer = world.mod("Newer", "1.0", {{"Newer/a.lua", "a"}});
    write_file(world.mods() / "Newer/a.lua", "a");
    // With versions that differ from the set's, the hash is not what decides: 0000 matches
    // nothing, yet both rows are expected as unverified, not modified. Newer has 2.0 against the
    // set's 1.0 and still reports an update, because the status asks whether the versions differ,
    // not which is higher.
    ASSERT_TRUE(save_code_mod_record("Older", "1.0", "0000"));
    ASSERT_TRUE(save_code_mod_record("Newer", "2.0", "0000"));
    const auto unrecorded = world.mod("Unrecorded", "1.0", {{"Unrecorded/a.lua", "a"}});
    // A folder without a record counts as installed with an empty version. That differs from 1.0,
    // so an update is offered.
    write_file(world.mods() / "Unrecorded/a.lua", "a");
    const auto absent = world.mod("Absent", "1.0", {{"Absent/a.lua", "a"}});
    // The reverse case: a record without a folder. The folder decides, so the mod is not installed
    // and no update is reported.
    ASSERT_TRUE(save_code_mod_record("Absent", "1.0", "0000"));
    // A file where the folder would be is no installed mod.
    const auto file = world.mod("File", "1.0", {{"File/a.lua", "a"}});
    write_file(world.mods() / "File", "not a folder");

    world.publish({intact, added, changed, removed, older, newer, unrecorded, absent, file}, "9");
    auto status = code_mods_status(world.release(), world.search());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->set_version, "9");
    EXPECT_TRUE(status->signature_verified);
    // One row is compared whole, because seen() drops the fields of the set's entry.
    EXPECT_EQ(status->mods.at(0), (CodeModRow{intact, "1.0", false, Integrity::verified}));
    EXPECT_EQ(seen(*status), (std::map<std::string, Seen>{
                                 {"Intact", {"1.0", false, Integrity::verified}},
                                 {"Added", {"1.0", false, Integrity::modified}},
                                 {"Changed", {"1.0", false, Integrity::modified}},
                                 {"Removed", {"1.0", false, Integrity::modified}},
                                 {"Older", {"1.0", true, Integrity::unverified}},
                                 {"Newer", {"2.0", true, Integrity::unverified}},
                                 {"Unrecorded", {"", true, Integrity::unverified}},
                                 {"Absent", {std::nullopt, false, Integrity::not_installed}},
                                 {"File", {std::nullopt, false, Integrity::not_installed}},
                             }));
    // The four installs downloaded their archives; the status needed none.
    std::size_t downloads = 0;
    for (const auto& request : world.server.http().requests()) {
        if (request.path.starts_with("/mods/archives/")) ++downloads;
    }
    EXPECT_EQ(downloads, 4u);
}

TEST(CodeModStatus, RowsAreWrittenWithTheEntrysKeysFirst) {
    CodeModWorld world;
    const auto foo = world.mod("Foo", "1.0", foo_files, true);
    world.publish({foo});
    auto status = code_mods_status(world.release(), world.search());
    ASSERT_TRUE(status) << status.error();
    // The exact text pins the order of the keys and that a missing version is written as null
    // instead of being left out. Doubled braces are fmt's escape for single ones. Hash, size and
    // address are filled in because they depend on the archive and server of this run.
    EXPECT_EQ(json::to_compact(*status).value(),
              fmt::format(R"({{"set_version":"7","signature_verified":true,"mods":[{{"id":"Foo",)"
                          R"("file":"Foo.zip","sha256":"{}","size":{},"url":"{}","version":"1.0",)"
                          R"("summary":"Foo summary","category":"core","default":true,)"
                          R"("installed_version":null,"update_available":false,)"
                          R"("integrity":"not_installed"}}]}})",
                          foo.sha256, foo.size, foo.url));
}

TEST(CodeModStatus, WithoutAGameNothingIsInstalled) {
    CodeModWorld world;
    const auto foo = world.mod("Foo", "1.0", foo_files);
    ASSERT_TRUE(install_code_mod(foo, world.mods()));
    world.publish({foo});
    // Cleared only after the install, so a record exists by now. Without a game folder to look in,
    // that record must not make the mod count as installed.
    world.env.set("TALVORN_GAME_DIR", std::nullopt);
    auto status = code_mods_status(world.release(), world.search());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(
        seen(*status),
        (std::map<std::string, Seen>{{"Foo", {std::nullopt, false, Integrity::not_installed}}}));
}

TEST(CodeModStatus, AnOldRecordIsCheckedOnceAgainstTheSetsArchive) {
    CodeModWorld world;
    const auto foo = world.mod("Foo", "1.0", foo_files);
    const auto bar = world.mod("Bar", "1.0", {{"Bar/a.lua", "a"}});
    // Written by hand rather than installed, so that no tree hash gets recorded.
    for (const auto& [name, content] : foo_files)
        write_file(world.mods() / name, content);
    write_file(world.mods() / "Bar/a.lua", "changed");
    // The older shape holds a version but no tree hash. As both versions equal the set's, the only
    // thing left to compare the folders with is the archive.
    write_file(world.records_file(), R"({"Foo": "1.0", "Bar": "1.0"})");
    world.publish({foo, bar});

    auto first = code_mods_status(world.release(), world.search());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(seen(*first),
              (std::map<std::string, Seen>{{"Foo", {"1.0", false, Integrity::verified}},
                                           {"Bar", {"1.0", false, Integrity::modified}}}));
    EXPECT_EQ(world.archive_requests(foo), 1u);
    auto records = load_code_mod_records();
    // The hash saved after the match is that of the folder, so the second call can judge Foo
    // locally.
    EXPECT_EQ(records.at("Foo").tree_sha256, folder_tree_sha256(world.mods() / "Foo").value());
    // A mismatch leaves the record without a hash. Saving the hash of the changed folder would
    // make Bar look verified on the next call.
    EXPECT_EQ(records.at("Bar"), (InstallRecord{"1.0", "", {}}));

    auto second = code_mods_status(world.release(), world.search());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(seen(*second), seen(*first));
    // Settled: Foo needs no download any more; Bar is tried again.
    EXPECT_EQ(world.archive_requests(foo), 1u);
    EXPECT_EQ(world.archive_requests(bar), 2u);
}

// The one-time check against the set's archive reads only the mod's own members: a damaged
// member beside them leaves the folder verified. A record that cannot be saved afterwards leaves
// the row verified, without a word.
TEST(CodeModStatus, TheArchiveCheckReadsOnlyTheModsMembers) {
    CodeModWorld world;
    Members members = foo_files;
    // The damaged member lies outside Foo/, so a check that unpacked the entire archive would fail
    // on it.
    members.push_back({"Other/x.bin", "a damaged member beside the mod"});
    const auto foo = world.mod("Foo", "1.0",
                               testing_support::zip_with_damaged_members(members, {"Other/x.bin"}));
    for (const auto& [name, content] : foo_files)
        write_file(world.mods() / name, content);
    write_file(world.records_file(), R"({"Foo": "1.0"})");
    world.publish({foo});
    auto status = code_mods_status(world.release(), world.search());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(seen(*status),
              (std::map<std::string, Seen>{{"Foo", {"1.0", false, Integrity::verified}}}));
    EXPECT_EQ(load_code_mod_records().at("Foo").tree_sha256,
              folder_tree_sha256(world.mods() / "Foo").value());

    // A set version that is empty matches a folder without a record; the records file is a
    // folder, so the settled hash cannot be saved.
    CodeModWorld unsaved;
    // The folder has no record and so an empty version, which here equals the set's. That leads to
    // the archive check, whereas an unrecorded folder against version 1.0 is unverified with an
    // update offered.
    const auto bare = unsaved.mod("Foo", "", foo_files);
    for (const auto& [name, content] : foo_files)
        write_file(unsaved.mods() / name, content);
    fs::create_directories(unsaved.records_file());
    unsaved.publish({bare});
    ::testing::internal::CaptureStderr();
    auto quiet = code_mods_status(unsaved.release(), unsaved.search());
    // Fetching the text also ends the capture, so it comes before the assertions: an ASSERT that
    // returned early would leave stderr captured.
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(seen(*quiet),
              (std::map<std::string, Seen>{{"Foo", {"", false, Integrity::verified}}}));
    EXPECT_EQ(unsaved.archive_requests(bare), 1u);
    EXPECT_EQ(said, "");
}

// The join request that the lobby join leaves in the lobby mod's folder, and its temporary, are
// no part of that mod: a join leaves it verified, before and after a reinstall and against the
// set's archive. Other mods get no such allowance.
TEST(CodeModStatus, TheJoinRequestIsNoPartOfTheLobbyMod) {
    CodeModWorld world;
    const Members lobby_files = {{"TALVORNLobby/Scripts/main.lua", "lobby"}};
    const auto lobby = world.mod("TALVORNLobby", "1.0", lobby_files);
    const auto other = world.mod("Other", "1.0", {{"Other/a.lua", "a"}});
    ASSERT_TRUE(install_code_mod(lobby, world.mods()));
    ASSERT_TRUE(install_code_mod(other, world.mods()));
    world.publish({lobby, other});
    // Writes the same request into both mods, so that a difference between their rows can only
    // come from which mod it is. The time is passed in as seconds since the epoch, which keeps the
    // clock out of the test.
    const auto join = [&](const std::string& lobby_id, std::int64_t at) {
        const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(at));
        ASSERT_TRUE(write_join_request(world.mods() / "TALVORNLobby", lobby_id, now));
        ASSERT_TRUE(write_join_request(world.mods() / "Other", lobby_id, now));
        // A temporary that a failed rename left behind.
        write_file(world.mods() / "TALVORNLobby/native/pending_join.txt.tmp", lobby_id);
    };
    const auto integrity = [&] {
        auto status = code_mods_status(world.release(), world.search());
        // This has to be EXPECT, as ASSERT returns without a value and the lambda returns a map.
        // On a failed status the loop below runs over an empty list instead of reading a result
        // that is not there.
        EXPECT_TRUE(status) << status.error();
        std::map<std::string, Integrity> out;
        for (const auto& row : status ? status->mods : std::vector<CodeModRow>{})
            out[row.id] = row.integrity;
        return out;
    };
    const std::map<std::string, Integrity> expected = {{"TALVORNLobby", Integrity::verified},
                                                       {"Other", Integrity::modified}};
    join("first", 10);
    EXPECT_EQ(integrity(), expected);

    // Installed again while a request lies there, then joined again.
    ASSERT_TRUE(install_code_mod(lobby, world.mods()));
    // The lobby id and time differ from the first join. Had the reinstall counted the request
    // lying there as part of the mod, its recorded hash would no longer match now.
    join("second", 20);
    EXPECT_EQ(integrity(), expected);

    // A record from before tree hashes is settled against the set's archive all the same.
    write_file(world.records_file(), R"({"TALVORNLobby": "1.0"})");
    // Installing fetched this archive too, so the check below compares with the count so far
    // instead of a fixed number.
    const std::size_t downloads = world.archive_requests(lobby);
    EXPECT_EQ(integrity().at("TALVORNLobby"), Integrity::verified);
    EXPECT_EQ(world.archive_requests(lobby), downloads + 1);
    // The expected tree has a single file, with its path relative to the mod's folder. Neither the
    // request nor its temporary may have entered the saved hash.
    EXPECT_EQ(load_code_mod_records().at("TALVORNLobby").tree_sha256,
              tree_sha256({{"Scripts/main.lua", sha256_hex(std::string("lobby"))}}));
    // A changed file of the mod itself is still seen.
    write_file(world.mods() / "TALVORNLobby/Scripts/main.lua", "changed");
    EXPECT_EQ(integrity().at("TALVORNLobby"), Integrity::modified);
}

TEST(CodeModStatus, AnUnverifiedSetStillHasRowsButDownloadsNoArchive) {
    CodeModWorld world;
    const auto foo = world.mod("Foo", "1.0", foo_files);
    for (const auto& [name, content] : foo_files)
        write_file(world.mods() / name, content);
    const std::string records = R"({"Foo": "1.0"})";
    write_file(world.records_file(), records);
    // The last argument publishes the set with a signature that does not verify.
    world.publish({foo}, "7", false);
    auto status = code_mods_status(world.release(), world.search());
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->signature_verified);
    EXPECT_EQ(seen(*status),
              (std::map<std::string, Seen>{{"Foo", {"1.0", false, Integrity::unverified}}}));
    EXPECT_EQ(world.archive_requests(foo), 0u);
    // The hash an archive must have comes from the manifest, so without a verified signature a
    // match would prove nothing. The row stays unverified and the record keeps its older shape,
    // byte for byte.
    EXPECT_EQ(read_file(world.records_file()), records);

    // A set that cannot be fetched is the only failure.
    world.server.publish_code_mods_signature(testing::text_reply(200, "AAAA"));
    // The error of the fetch is passed on unchanged, and no rows are returned.
    EXPECT_EQ(code_mods_status(world.release(), world.search()),
              tl::unexpected<std::string>("Signature is not 64 bytes"));
}

TEST(CodeModStatus, ArchiveTreeMatchesTheInstalledFolder) {
    CodeModWorld world;
    // Whatever the installer leaves out, the archive's hash has to leave out too, or a fresh
    // install would be judged modified. Hence an entry for the folder itself, a name with two dots
    // in it and a file of another folder.
    const Members members = {{"Foo/", ""},
                             {"Foo/a.lua", "a"},
                             {"Foo/x..y", "skipped"},
                             {"Other/b.lua", "b"},
                             {"Foo/s/c.lua", "c"}};
    const auto foo = world.mod("Foo", "1", members);
    ASSERT_TRUE(install_code_mod(foo, world.mods()));
    EXPECT_EQ(expected_tree_sha256(foo), folder_tree_sha256(world.mods() / "Foo"));
    auto bad = foo;
    // Has the length of a real hash, so the mismatch shows only once the archive is downloaded and
    // hashed.
    bad.sha256 = std::string(64, '0');
    EXPECT_EQ(expected_tree_sha256(bad),
              tl::unexpected<std::string>(fmt::format(
                  "Hash mismatch: manifest says {}, download is {}", bad.sha256, foo.sha256)));
    const std::vector<std::uint8_t> junk = {'P', 'K', 1, 2};
    // The bytes begin like a zip file but hold no archive: the result is an error, not the hash of
    // an empty tree.
    EXPECT_FALSE(archive_tree_sha256(junk, "Foo"));
}

TEST(CodeModStatus, ReadsTheVersionOfModJson) {
    // Each pair is the text of mod.json, or nullopt for no file, and the version expected from it.
    // Only a text counts as a version: the number 2 is not turned into "2". A version given twice
    // yields none, rather than the first or the last.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {R"({"version": "1.2.3", "name": "x"})", "1.2.3"},
        {R"({"version": 2})", std::nullopt},
        {R"({"version": "1", "version": "2"})", std::nullopt},
        {R"(["version"])", std::nullopt},
        {"not json", std::nullopt},
        {"{\"version\": \"\xff\"}", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, version] : cases) {
        // A new folder for each case, so the last one, which writes no file, does not find the
        // mod.json of the case before.
        testing::TempDir dir;
        if (text) write_file(dir / "mod.json", *text);
        EXPECT_EQ(read_mod_version(dir.path()), version) << text.value_or("(no file)");
    }
}

TEST(CodeModStatus, UpdateListOrdersVersions) {
    testing::TempDir mods;
    auto entry = [](std::string id, std::string version) {
        CodeModEntry e;
        e.id = std::move(id);
        e.version = std::move(version);
        return e;
    };
    // Ahead has 1.10.0 against the set's 1.9.0. Compared part by part, 10 is above 9 and no update
    // is due; compared as plain text, 1.10.0 would sort lower and an update would be offered
    // wrongly.
    write_file(mods / "Ahead/mod.json", R"({"version": "1.10.0"})");
    write_file(mods / "Same/mod.json", R"({"version": "2.0"})");
    write_file(mods / "Recorded/x.lua", "");
    write_file(mods / "Unknown/x.lua", "");
    write_file(mods / "NumberVersion/mod.json", R"({"version": 3})");
    // Same has 0.1 here but 2.0 in its mod.json, and the file wins. NumberVersion falls back to
    // the 3.0 recorded here, because the number in its mod.json is no version. Missing has a
    // record but no folder, so it gets no row at all.
    const std::map<std::string, InstallRecord> records = {{"Recorded", {"1.0", "", {}}},
                                                          {"Same", {"0.1", "", {}}},
                                                          {"NumberVersion", {"3.0", "", {}}},
                                                          {"Missing", {"1.0", "", {}}}};
    const auto updates = list_code_mod_updates(
        {entry("Ahead", "1.9.0"), entry("Same", "2.0"), entry("Missing", "1.0"),
         entry("Recorded", "1.1"), entry("Unknown", "1.0"), entry("NumberVersion", "3.0")},
        mods.path(), records);
    // The rows follow the order of the entries passed in. Unknown has neither a mod.json version
    // nor a record, so its installed version is empty and any version of the set counts as an
    // update.
    EXPECT_EQ(updates, (std::vector<CodeModUpdate>{{"Ahead", "1.10.0", "1.9.0", false},
                                                   {"Same", "2.0", "2.0", false},
                                                   {"Recorded", "1.0", "1.1", true},
                                                   {"Unknown", "", "1.0", true},
                                                   {"NumberVersion", "3.0", "3.0", false}}));
}

}  // namespace
}  // namespace talvorn::hub
