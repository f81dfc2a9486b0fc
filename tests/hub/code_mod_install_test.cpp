#include "talvorn/hub/code_mod_install.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code_mod_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/zip_bytes.hpp"
#include "talvorn/common/transfer.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/code_mod_status.hpp"
#include "talvorn/hub/code_mod_tree.hpp"
#include "talvorn/platform/file_lock.hpp"
#include "talvorn/platform/folder_listing.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::hub {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing_support::CodeModWorld;
using testing_support::Members;

// The tree hash worked out by hand: "path\0hash\n" for each file in path order.
std::string expected_tree(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    std::string fed;
    for (const auto& [path, content] : files) {
        fed += path;
        fed += '\0';
        fed += sha256_hex(content);
        fed += '\n';
    }
    return sha256_hex(fed);
}

// Every file below a folder, as relative path -> content.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            out[entry.path().lexically_relative(folder).generic_string()] = read_file(entry.path());
        }
    }
    return out;
}

TEST(CodeModTree, HashesEveryFileByItsRelativePathAndSkipsLinks) {
    testing::TempDir dir;
    const fs::path mod = dir / "Foo";
    write_file(mod / "Scripts/main.lua", "print(1)");
    write_file(mod / "b.txt", "b");
    write_file(mod / "Scripts/deep/x.bin", std::string("\0\1", 2));
    fs::create_directories(mod / "empty");
    const std::string before = expected_tree({{"Scripts/main.lua", "print(1)"},
                                              {"b.txt", "b"},
                                              {"Scripts/deep/x.bin", std::string("\0\1", 2)}});
    auto tree = folder_tree_sha256(mod);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(*tree, before);

    // Links to a file, to a folder and to nowhere are neither followed nor hashed.
    write_file(dir / "outside/secret.txt", "s");
    fs::create_symlink(dir / "outside/secret.txt", mod / "link.txt");
    fs::create_directory_symlink(dir / "outside", mod / "Scripts/linked");
    fs::create_symlink(dir / "nowhere", mod / "dangling");
    EXPECT_EQ(folder_tree_sha256(mod), before);

    // Relative to the root given, whichever folder is walked.
    TreeFiles files;
    ASSERT_TRUE(hash_tree_files(dir.path(), mod / "Scripts", files));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (TreeFiles{{"Foo/Scripts/deep/x.bin", sha256_hex(std::string("\0\1", 2))},
                                {"Foo/Scripts/main.lua", sha256_hex(std::string("print(1)"))}}));

    EXPECT_EQ(folder_tree_sha256(mod / "empty"), sha256_hex(std::string()));
    EXPECT_EQ(tree_sha256({{"b", "2"}, {"a", "9"}, {"a", "1"}}), sha256_hex(std::string("a\0"
                                                                                        "1\na\0"
                                                                                        "9\nb\0"
                                                                                        "2\n",
                                                                                        12)));

    auto missing = folder_tree_sha256(dir / "Gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (dir / "Gone").string() + ": No such file or directory (os error 2)");
}

// A folder that opens but whose listing cannot be read: the network folder of a child process
// that has ended and is not reaped yet.
class UnreadableListing {
  public:
    UnreadableListing() : child_(::fork()) {
        if (child_ == 0) ::_exit(0);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT);
    }
    ~UnreadableListing() { ::waitpid(child_, nullptr, 0); }
    UnreadableListing(const UnreadableListing&) = delete;
    UnreadableListing& operator=(const UnreadableListing&) = delete;
    fs::path path() const { return fs::path("/proc") / std::to_string(child_) / "net"; }

  private:
    pid_t child_;
};

TEST(CodeModTree, AListingThatFailsPartWayIsAnError) {
    UnreadableListing folder;
    auto probe = platform::FolderListing::open(folder.path());
    ASSERT_TRUE(probe);
    while (probe->next()) {
    }
    if (!probe->read_error()) GTEST_SKIP() << "this system reads " << folder.path();
    auto tree = folder_tree_sha256(folder.path());
    ASSERT_FALSE(tree) << "a partial tree: " << *tree;
    EXPECT_EQ(tree.error(), *probe->read_error());
}

TEST(CodeModsDir, FindsTheModsFolderOfTheDetectedGame) {
    CodeModWorld world;
    EXPECT_EQ(code_mods_dir(world.search()), world.mods());
    fs::remove_all(world.mods());
    EXPECT_EQ(code_mods_dir(world.search()),
              tl::unexpected<std::string>("UE4SS is not installed. Install the modpack first."));
    world.env.set("TALVORN_GAME_DIR", std::nullopt);
    EXPECT_EQ(code_mods_dir(world.search()), tl::unexpected<std::string>("Game not found"));
}

TEST(InstallCodeMod, ExtractsTheModsMembersAndRecordsThem) {
    CodeModWorld world;
    // A file the archive does not hold stays and counts in the tree hash, not in `shipped`.
    write_file(world.mods() / "Foo/keep.txt", "mine");
    write_file(world.mods() / "mods.txt", "Bar : 1");
    const Members members = {
        {"Foo/", ""},
        {"Foo/Scripts/main.lua", "print('hi')"},
        {"Foo/Scripts/sub/", ""},
        {"foo/other-case.lua", "x"},
        {"Other/x.lua", "x"},
        {"Foo/a..b.lua", "dots"},
        {"Foo/data.bin", "first"},
        {"Foo/data.bin", "second"},
        {"README.txt", "r"},
    };
    const CodeModEntry entry = world.mod("Foo", "1.2.0", members);

    auto app = std::make_shared<testing::RecordingApp>();
    tl::expected<void, std::string> installed;
    run_with_transfer(
        [&] {
            installed = install_code_mod(entry, world.mods());
            return 0;
        },
        std::string("task-1"), app);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(files_below(world.mods()),
              (std::map<std::string, std::string>{{"Foo/Scripts/main.lua", "print('hi')"},
                                                  {"Foo/data.bin", "second"},
                                                  {"Foo/keep.txt", "mine"},
                                                  {"mods.txt", "Bar : 1\nFoo : 1\n"}}));
    EXPECT_TRUE(fs::is_directory(world.mods() / "Foo/Scripts/sub"));
    EXPECT_EQ(load_code_mod_records(),
              (std::map<std::string, InstallRecord>{
                  {"Foo",
                   {"1.2.0",
                    expected_tree({{"Scripts/main.lua", "print('hi')"},
                                   {"data.bin", "second"},
                                   {"keep.txt", "mine"}}),
                    {{"Scripts/main.lua", sha256_hex(std::string("print('hi')"))},
                     {"data.bin", sha256_hex(std::string("second"))}}}}}));

    // The last transfer event holds the archive's bytes and every file written.
    const auto events = app->payloads("transfer");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              fmt::format(R"({{"task":"task-1","received":{},"total":{},"written":{}}})",
                          entry.size, entry.size, std::string("print('hi')firstsecond").size()));
}

TEST(InstallCodeMod, KeepsAListedModsLineAndAddsTheMissingLineFeed) {
    const std::pair<std::string, std::string> cases[] = {
        {"Foo : 0\n", "Foo : 0\n"},
        {"Bar : 1\r\n  Foo:0\r\nBaz : 1", "Bar : 1\r\n  Foo:0\r\nBaz : 1"},
        {"Bar : 1", "Bar : 1\nFoo : 1\n"},
        {"Bar : 1\r\n", "Bar : 1\r\nFoo : 1\n"},
        {"", "Foo : 1\n"},
    };
    for (const auto& [before, after] : cases) {
        CodeModWorld world;
        write_file(world.mods() / "mods.txt", before);
        ASSERT_TRUE(install_code_mod(world.mod("Foo", "1", {{"Foo/x.lua", "x"}}), world.mods()));
        EXPECT_EQ(read_file(world.mods() / "mods.txt"), after) << before;
    }
    CodeModWorld world;
    ASSERT_TRUE(install_code_mod(world.mod("Foo", "1", {{"Foo/x.lua", "x"}}), world.mods()));
    EXPECT_EQ(read_file(world.mods() / "mods.txt"), "Foo : 1\n");
}

TEST(InstallCodeMod, RefusesBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::string id;
        Members members;
        std::string error;
    };
    const Case cases[] = {
        {"a name that is not UTF-8",
         "Foo",
         {{"Foo/ok.lua", "x"}, {"Foo/\xff.lua", "x"}},
         "The archive of Foo holds the member Foo/\\xff.lua, which is not a plain relative path. "
         "Refusing to install."},
        {"an empty segment",
         "Foo",
         {{"Foo/ok.lua", "x"}, {"Foo//x.lua", "x"}},
         "The archive of Foo holds the member Foo//x.lua, which is not a plain relative path. "
         "Refusing to install."},
        {"a backslash",
         "Foo",
         {{"Foo/ok.lua", "x"}, {"Foo/a\\b.lua", "x"}},
         "The archive of Foo holds the member Foo/a\\b.lua, which is not a plain relative path. "
         "Refusing to install."},
        {"an id that is a path",
         "../Foo",
         {{"../Foo/x.lua", "x"}},
         "\"../Foo\" is not a plain folder name. Refusing to install."},
        {"an id with a slash",
         "A/B",
         {{"A/B/x.lua", "x"}},
         "\"A/B\" is not a plain folder name. Refusing to install."},
    };
    for (const auto& c : cases) {
        CodeModWorld world;
        const CodeModEntry entry = world.mod(c.id, "1", c.members);
        auto installed = install_code_mod(entry, world.mods());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        EXPECT_TRUE(fs::is_empty(world.mods())) << c.name;
        EXPECT_FALSE(fs::exists(world.records_file())) << c.name;
    }

    // A NUL in a member name, which the archive writer cannot store, reads as an escape.
    CodeModWorld world;
    const CodeModEntry entry =
        world.mod("Foo", "1", testing::with_nul(testing_support::zip_of({{"Foo/a@b.lua", "x"}})));
    auto installed = install_code_mod(entry, world.mods());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "The archive of Foo holds the member Foo/a\\x00b.lua, which is not a plain relative "
              "path. Refusing to install.");
    EXPECT_TRUE(fs::is_empty(world.mods()));
}

// Members outside the mod's folder, and names with "..", are passed over without being read: a
// damaged one neither stops the install nor the tree of the set's archive. A damaged member of
// the mod itself still does.
TEST(InstallCodeMod, LeavesMembersOutsideTheModUnread) {
    const Members members = {
        {"Other/x.bin", "damaged other member"},
        {"Foo/Scripts/main.lua", "print('hi')"},
        {"Foo/a..b.bin", "damaged dotted member"},
        {"README.txt", "damaged readme member"},
    };
    const auto archive = testing_support::zip_with_damaged_members(
        members, {"Other/x.bin", "Foo/a..b.bin", "README.txt"});
    const std::string tree = expected_tree({{"Scripts/main.lua", "print('hi')"}});
    EXPECT_EQ(archive_tree_sha256(archive, "Foo"), tree);
    {
        CodeModWorld world;
        auto installed = install_code_mod(world.mod("Foo", "1", archive), world.mods());
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(files_below(world.mods() / "Foo"),
                  (std::map<std::string, std::string>{{"Scripts/main.lua", "print('hi')"}}));
        EXPECT_EQ(load_code_mod_records().at("Foo").tree_sha256, tree);
    }

    const auto own_damaged =
        testing_support::zip_with_damaged_members(members, {"Foo/Scripts/main.lua"});
    auto unreadable = archive_tree_sha256(own_damaged, "Foo");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("entry Foo/Scripts/main.lua: "))
        << unreadable.error();
    CodeModWorld world;
    auto installed = install_code_mod(world.mod("Foo", "1", own_damaged), world.mods());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), unreadable.error());
    EXPECT_FALSE(fs::exists(world.records_file()));
}

// File-system failures of the install answer the system's text alone.
TEST(InstallCodeMod, FailuresAnswerTheSystemsText) {
    struct Case {
        const char* name;
        std::function<void(CodeModWorld&)> arrange;
        Members members;
        std::string error;
    };
    const Case cases[] = {
        {"a file where the mod's folder belongs",
         [](CodeModWorld& w) { write_file(w.mods() / "Foo", "a file"); },
         {{"Foo/", ""}, {"Foo/x.lua", "x"}},
         "File exists (os error 17)"},
        {"a file where a member's parent folder belongs",
         [](CodeModWorld& w) { write_file(w.mods() / "Foo/Scripts", "a file"); },
         {{"Foo/Scripts/main.lua", "x"}},
         "File exists (os error 17)"},
        {"a folder where a member's file belongs",
         [](CodeModWorld& w) { fs::create_directories(w.mods() / "Foo/x.lua/inside"); },
         {{"Foo/x.lua", "x"}},
         "Is a directory (os error 21)"},
        {"a folder where mods.txt belongs",
         [](CodeModWorld& w) { fs::create_directories(w.mods() / "mods.txt"); },
         {{"Foo/x.lua", "x"}},
         "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        CodeModWorld world;
        c.arrange(world);
        auto installed = install_code_mod(world.mod("Foo", "1", c.members), world.mods());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(world.records_file())) << c.name;
    }
}

TEST(InstallCodeMod, NeverWritesThroughALinkedFolder) {
    CodeModWorld world;
    testing::TempDir outside;
    fs::create_directories(world.mods() / "Foo");
    fs::create_directory_symlink(outside.path(), world.mods() / "Foo/Scripts");
    auto installed = install_code_mod(
        world.mod("Foo", "1", {{"Foo/a.lua", "a"}, {"Foo/Scripts/main.lua", "x"}}), world.mods());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), (world.mods() / "Foo/Scripts").string() +
                                     " is a symbolic link. Refusing to install Foo through it.");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(world.mods() / "Foo/a.lua"));
}

TEST(InstallCodeMod, DownloadAndArchiveFailures) {
    CodeModWorld world;
    CodeModEntry entry = world.mod("Foo", "1", {{"Foo/x.lua", "x"}});

    CodeModEntry upper = entry;
    std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
    auto refused = install_code_mod(upper, world.mods());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Hash mismatch: manifest says {}, download is {}. "
                                           "Refusing to install.",
                                           upper.sha256, entry.sha256));

    CodeModEntry missing = entry;
    missing.url = world.server.http().url("/mods/archives/none.zip");
    EXPECT_EQ(install_code_mod(missing, world.mods()),
              tl::unexpected<std::string>("Download failed: 404 Not Found"));

    // A game variant the reader refuses ends the install; nothing of the mod is placed, not even
    // the members before it.
    CodeModEntry variant =
        world.mod("Foo", "1", {{"Foo/a.lua", "a"}, {"Foo/v/slayer.MGLO", "junk"}});
    auto screened = install_code_mod(variant, world.mods());
    ASSERT_FALSE(screened);
    EXPECT_TRUE(screened.error().starts_with(
        "Refusing to install: Foo/v/slayer.MGLO is not a safe variant: "))
        << screened.error();
    EXPECT_TRUE(fs::is_empty(world.mods()));
    EXPECT_FALSE(fs::exists(world.records_file()));

    // The refusal shows a control character in the member's name as an escape.
    auto control =
        install_code_mod(world.mod("Foo", "1", {{"Foo/v/a\nb.mglo", "junk"}}), world.mods());
    ASSERT_FALSE(control);
    EXPECT_TRUE(control.error().starts_with(
        "Refusing to install: Foo/v/a\\x0ab.mglo is not a safe variant: "))
        << control.error();
}

// The names in a folder, hidden ones included.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Foo 1 installed with a file of the player's beside it, and what the Mods folder and the record
// held then: an update that fails must leave exactly that, and its new `Scripts` folder nowhere.
struct InstalledFoo {
    CodeModWorld world;
    bool ok = false;
    std::map<std::string, std::string> before;
    std::set<std::string> names_before;
    std::string records_before;

    InstalledFoo() {
        ok = install_code_mod(world.mod("Foo", "1", {{"Foo/a.lua", "old a"}}), world.mods())
                 .has_value();
        write_file(world.mods() / "Foo/keep.txt", "mine");
        before = files_below(world.mods());
        names_before = names_in(world.mods());
        records_before = read_file(world.records_file());
    }
    void expect_unchanged(const std::string& what) const {
        EXPECT_EQ(files_below(world.mods()), before) << what;
        EXPECT_EQ(names_in(world.mods()), names_before) << what;
        EXPECT_FALSE(fs::exists(world.mods() / "Foo/Scripts")) << what;
        EXPECT_EQ(read_file(world.records_file()), records_before) << what;
    }
};

// A refusal met late in the archive, after members of the mod passed, leaves an installed copy
// of the mod, `mods.txt` and the record exactly as they were, and no staging folder behind.
TEST(InstallCodeMod, ARefusalAfterGoodMembersPlacesNothing) {
    const Members good = {{"Foo/", ""}, {"Foo/a.lua", "new a"}, {"Foo/Scripts/main.lua", "new"}};
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> archive;
        std::string error_start;
    };
    const auto with = [&](Members extra) {
        Members members = good;
        members.insert(members.end(), extra.begin(), extra.end());
        return members;
    };
    const Case cases[] = {
        {"a variant the reader refuses",
         [&] {
             return testing_support::zip_of(with({{"Foo/v/slayer.mglo", "junk"}}));
         },
         "Refusing to install: Foo/v/slayer.mglo is not a safe variant: "},
        {"a damaged member",
         [&] {
             return testing_support::zip_with_damaged_members(
                 with({{"Foo/z.bin", "damaged last member"}}), {"Foo/z.bin"});
         },
         "entry Foo/z.bin: "},
    };
    for (const auto& c : cases) {
        InstalledFoo scene;
        ASSERT_TRUE(scene.ok);
        CodeModWorld& world = scene.world;

        auto installed = install_code_mod(world.mod("Foo", "2", c.archive()), world.mods());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_TRUE(installed.error().starts_with(c.error_start))
            << c.name << ": " << installed.error();
        scene.expect_unchanged(c.name);
    }
}

// A full disk under an update, at the write of the downloaded archive and at the write of a
// member staged from it: the update fails naming the file it could not write, and the installed
// copy, `mods.txt` and the record stay as they were, with no staging folder left behind. The
// install runs in a process of its own whose files may not grow past a size.
TEST(InstallCodeMod, AnUpdateOnAFullDiskFailsNamingTheFileAndPlacesNothing) {
    // Bytes that do not compress, so the archive is at least as long as they are.
    const std::string noise = testing::incompressible(64 * 1024);
    // No file the child writes may grow past this: smaller than the noise and than the wide
    // member, larger than everything else the install writes before them.
    const std::string limit = std::to_string(16 * 1024);
    const struct {
        const char* what;
        Members members;
        const char* failing_file;
    } cases[] = {
        {"the download", {{"Foo/a.lua", "new a"}, {"Foo/noise.bin", noise}}, "archive.zip"},
        {"a member",
         {{"Foo/a.lua", "new a"}, {"Foo/Scripts/wide.bin", std::string(256 * 1024, 'x')}},
         "files/Foo/Scripts/wide.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledFoo scene;
        ASSERT_TRUE(scene.ok);
        CodeModWorld& world = scene.world;

        const CodeModEntry update = world.mod("Foo", "2", c.members);
        auto run =
            platform::run_captured({TALVORN_HUB_CHANGE_CHILD,
                                    {"0", "code-mod-within", limit, update.id, update.version,
                                     update.sha256, update.url, world.mods().string()},
                                    {},
                                    {}},
                                   std::chrono::minutes(2));
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, 1) << run->err;
        // The staging folder's name ends in eight random hex digits: the text around them.
        const std::string folder = (world.mods() / ".talvorn-new-Foo-").string();
        const std::string named =
            fmt::format("/{}: File too large (os error 27)\n", c.failing_file);
        EXPECT_TRUE(run->err.starts_with(folder) && run->err.ends_with(named) &&
                    run->err.size() == folder.size() + 8 + named.size())
            << run->err;

        scene.expect_unchanged(c.what);
    }
}

// A staging folder that a stopped install left goes at the next install of that mod; one that a
// running install holds, and those of other mods, stay.
TEST(InstallCodeMod, StagingFoldersOfStoppedInstallsGo) {
    CodeModWorld world;
    const fs::path stale = world.mods() / ".talvorn-new-Foo-0badf00d";
    const fs::path running = world.mods() / ".talvorn-new-Foo-00c0ffee";
    const fs::path other = world.mods() / ".talvorn-new-Bar-0badf00d";
    for (const auto& folder : {stale, running, other}) {
        write_file(folder / "archive.zip", "partial download");
        write_file(folder / "files/Foo/x.lua", "staged");
    }
    auto held = platform::FileLock::hold_folder(running);
    ASSERT_TRUE(held) << held.error();

    auto installed = install_code_mod(world.mod("Foo", "1", {{"Foo/x.lua", "x"}}), world.mods());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(names_in(world.mods()),
              (std::set<std::string>{"Foo", "mods.txt", running.filename().string(),
                                     other.filename().string()}));
    EXPECT_EQ(read_file(world.mods() / "Foo/x.lua"), "x");
}

TEST(InstallCodeMod, LeavesUnreadableDocumentsAsTheyAre) {
    {
        CodeModWorld world;
        const std::string bad = "Bar : 1\n\xff\xfe";
        write_file(world.mods() / "mods.txt", bad);
        auto installed =
            install_code_mod(world.mod("Foo", "1", {{"Foo/x.lua", "x"}}), world.mods());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "stream did not contain valid UTF-8");
        EXPECT_EQ(read_file(world.mods() / "mods.txt"), bad);
        EXPECT_FALSE(fs::exists(world.records_file()));
    }
    {
        CodeModWorld world;
        const std::string bad = R"({"Bar": {"version": 1}})";
        write_file(world.records_file(), bad);
        auto installed =
            install_code_mod(world.mod("Foo", "1", {{"Foo/x.lua", "x"}}), world.mods());
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(world.records_file().string() + ": "))
            << installed.error();
        EXPECT_EQ(read_file(world.records_file()), bad);
    }
}

}  // namespace
}  // namespace talvorn::hub
