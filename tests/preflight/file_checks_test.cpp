/*
 * Runs the check of installed files over a made-up installation and compares its two results: the
 * progress rows passed to a callback and the returned list of damaged items. The tests put files
 * on record, damage some of them, run the check and look up the rows by key. Hub mod files also
 * have stamps that are kept on disk between runs and decide whether a file is read again, so the
 * order of changes and runs within a test matters. The last test sends the same rows through the
 * app as events.
 */
#include "talvorn/preflight/file_checks.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "preflight_world.hpp"
#include "support/recording_app.hpp"
#include "talvorn/hub/verify_stamps.hpp"

namespace talvorn::preflight {
namespace {

using namespace std::chrono_literals;
using talvorn::testing::read_file;
using talvorn::testing::write_file;
using testing::PreflightWorld;
using testing::RowLog;
using Rows = std::vector<std::string>;

// The runtime's files in the binaries folder, some removed or changed after the install.
TEST(PreflightVerify, CoreFilesNameTheFirstThreeBadOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> removed;
        std::vector<std::string> changed;
        std::string row;
    };
    // Missing files are named before changed ones, each group in order, and after three names the
    // rest becomes an ellipsis. In the last case b and d are missing and a, c and e changed, so
    // the row names b, d and a but still counts five.
    const Case cases[] = {
        {"intact", {}, {}, "ok: 6 files"},
        {"three bad",
         {"b"},
         {"a", "c"},
         "warn: 3 of 6 files missing or changed (ue4ss/b.dll, ue4ss/a.dll, ue4ss/c.dll)"},
        {"five bad",
         {"b", "d"},
         {"a", "c", "e"},
         "warn: 5 of 6 files missing or changed (ue4ss/b.dll, ue4ss/d.dll, ue4ss/a.dll, …)"},
    };
    for (const auto& c : cases) {
        PreflightWorld world;
        std::vector<std::pair<std::string, std::string>> placed;
        for (const char* file : {"a", "b", "c", "d", "e", "f"})
            placed.push_back({fmt::format("ue4ss/{}.dll", file), std::string("runtime ") + file});
        // The runtime is installed whole before anything is damaged, so the record describes the
        // good files.
        world.install_runtime("1.0", placed);
        for (const auto& file : c.removed)
            std::filesystem::remove(world.binaries() / ("ue4ss/" + file + ".dll"));
        for (const auto& file : c.changed)
            write_file(world.binaries() / ("ue4ss/" + file + ".dll"), "changed");

        RowLog log;
        const auto damaged = verify_installed_files(log.callback());
        EXPECT_EQ(log.of("files:core"), (Rows{"pending", "running", c.row})) << c.name;
        if (c.row.rfind("ok", 0) == 0) {
            EXPECT_TRUE(damaged.empty()) << c.name;
        } else {
            ASSERT_EQ(damaged.size(), 1u) << c.name;
            // The item's detail is the row's text without its state: substr(6) drops the six
            // characters of "warn: ".
            EXPECT_EQ(damaged[0], (DamagedItem{"core", "modpack", "TALVORN core (UE4SS)",
                                               c.row.substr(6), std::nullopt}))
                << c.name;
        }
    }
}

TEST(PreflightVerify, NothingOnRecordWithoutRuntimeGameOrCodeMods) {
    // A missing game folder must read the same as a game with nothing installed: no damage and no
    // warning.
    for (bool game_found : {true, false}) {
        PreflightWorld world;
        if (!game_found) world.env.set("TALVORN_GAME_DIR", (world.game / "nowhere").string());
        RowLog log;
        EXPECT_TRUE(verify_installed_files(log.callback()).empty());
        // The core and code rows appear even when there is nothing to check. Hub mods have no
        // shared row, so with none installed nothing stands between the two.
        EXPECT_EQ(log.keys(), (Rows{"files:core", "files:code"}));
        EXPECT_EQ(log.of("files:core"), (Rows{"pending", "running", "ok: nothing on record"}));
        EXPECT_EQ(log.of("files:code"), (Rows{"pending", "running", "ok: nothing on record"}));
        for (const auto& row : log.rows())
            EXPECT_EQ(row.group, "files");
    }
}

// One hub mod through its checks: first stamps taken unread, a file changed after it was
// stamped, a touched file, an unchanged run, a deleted file.
TEST(PreflightVerify, HubModStampsAcrossRuns) {
    PreflightWorld world;
    const auto mod = world.hub_mod("m");
    world.save_hub_mods({mod});
    const auto cache = hub::hub_cache_dir() / "rel-m";
    const auto utoc = cache / "m_P.utoc";
    const auto ucas = cache / "m_P.ucas";
    const std::string ucas_content = read_file(ucas);
    const auto stamps_file = hub::verify_stamps_path();
    // Makes one full check and returns the mod's last row with the damaged list. Stamps stay on
    // disk between calls, so each call depends on those before it.
    auto run = [&] {
        RowLog log;
        auto damaged = verify_installed_files(log.callback());
        const auto rows = log.of("files:m");
        EXPECT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0], "pending");
        EXPECT_EQ(rows[1], "running");
        return std::make_pair(rows.back(), damaged);
    };

    // Unstamped files are taken as they are first seen, without being read: even one whose
    // content differs from its recorded hash passes, and both are stamped.
    write_file(ucas, "not what was installed");
    auto [row, damaged] = run();
    EXPECT_EQ(row, "ok: 2 files");
    EXPECT_TRUE(damaged.empty());
    EXPECT_EQ(hub::load_verify_stamps(),
              (hub::VerifyStamps{{"rel-m/m_P.ucas", *hub::current_stamp(ucas)},
                                 {"rel-m/m_P.utoc", *hub::current_stamp(utoc)}}));

    // Changed after its stamp: read, caught, and its stamp dropped.
    write_file(ucas, "changed after the first check");
    std::tie(row, damaged) = run();
    EXPECT_EQ(row, "warn: 1 file changed");
    EXPECT_EQ(damaged, (std::vector<DamagedItem>{
                           {"content", "m", "Mod m", "1 file changed", std::string("rel-m")}}));
    // Only the changed file loses its stamp; the other file's stamp stays valid.
    EXPECT_EQ(hub::load_verify_stamps().count("rel-m/m_P.utoc"), 1u);
    EXPECT_EQ(hub::load_verify_stamps().count("rel-m/m_P.ucas"), 0u);

    // The stamp was dropped in the last run, so the restored file counts as first seen. That is
    // why the row is a plain "2 files" with no recheck mentioned.
    write_file(ucas, ucas_content);
    std::tie(row, damaged) = run();
    EXPECT_EQ(row, "ok: 2 files");
    EXPECT_TRUE(damaged.empty());
    EXPECT_EQ(hub::load_verify_stamps().size(), 2u);

    // The time no longer fits the stamp, so the file is read. Its content still has the recorded
    // hash, so it passes as rechecked and gets a new stamp, which spares the next run the reading.
    std::filesystem::last_write_time(utoc, std::filesystem::last_write_time(utoc) + 5s);
    std::tie(row, damaged) = run();
    EXPECT_EQ(row, "ok: 2 files, 1 changed and rechecked");
    EXPECT_EQ(hub::load_verify_stamps().at("rel-m/m_P.utoc"), *hub::current_stamp(utoc));

    // Nothing changed: no recheck, and the stamp file is not rewritten.
    const auto saved_at = std::filesystem::last_write_time(stamps_file);
    // Setting the time back by 10 seconds makes a rewrite visible even if it came within the
    // clock's resolution of the last save.
    std::filesystem::last_write_time(stamps_file, saved_at - 10s);
    std::tie(row, damaged) = run();
    EXPECT_EQ(row, "ok: 2 files");
    EXPECT_EQ(std::filesystem::last_write_time(stamps_file), saved_at - 10s);

    std::filesystem::remove(utoc);
    std::tie(row, damaged) = run();
    EXPECT_EQ(row, "warn: 1 file missing");
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].release_id, "rel-m");
    // A missing file loses its stamp too, so a file put there later is not measured against the
    // old one.
    EXPECT_EQ(hub::load_verify_stamps().count("rel-m/m_P.utoc"), 0u);
}

// Names from the record that are no plain relative path, or a release id that is no folder name,
// count as missing; the files they would reach are not taken for the mod's.
TEST(PreflightVerify, UnsafeNamesCountAsMissing) {
    PreflightWorld world;
    // This file exists and has the hash recorded for it below, so a check that followed the names
    // would find it intact. Only the form of the name can make it count as missing.
    write_file(hub::hub_cache_dir() / "outside", "x");
    auto escaping = world.hub_mod("escaping");
    escaping.container_hashes["../outside"] = sha256_hex(std::string("x"));
    auto odd_release = world.hub_mod("odd");
    // Two dots name the parent of the cache folder, so neither of the mod's two files may be
    // looked up, and both count as missing.
    odd_release.release_id = "..";
    auto both = world.hub_mod("both");
    // The name starts harmlessly but leaves the release's folder: a/.. leads back to it and the
    // next .. out of it. The folder "a" is created below so that the path would really resolve.
    both.container_hashes["a/../../outside"] = sha256_hex(std::string("x"));
    write_file(hub::hub_cache_dir() / "rel-both/a/x", "x");
    // One file that is truly gone and one refused name add up to the two missing files expected
    // for this mod.
    std::filesystem::remove(hub::hub_cache_dir() / "rel-both/both_P.ucas");
    world.save_hub_mods({escaping, odd_release, both});

    RowLog log;
    const auto damaged = verify_installed_files(log.callback());
    EXPECT_EQ(log.of("files:escaping").back(), "warn: 1 file missing");
    EXPECT_EQ(log.of("files:odd").back(), "warn: 2 files missing");
    EXPECT_EQ(log.of("files:both").back(), "warn: 2 files missing");
    ASSERT_EQ(damaged.size(), 3u);
    EXPECT_EQ(damaged[1],
              (DamagedItem{"content", "odd", "Mod odd", "2 files missing", std::string("..")}));
}

TEST(PreflightVerify, MissingAndChangedTogether) {
    PreflightWorld world;
    auto mod = world.hub_mod("m");
    // No file of this name is ever written, so it is missing in both runs. The entry after it has
    // a file whose content does not match its recorded hash.
    mod.container_hashes["extra.utoc"] = std::string(64, '0');
    mod.container_hashes["third.ucas"] = std::string(64, '0');
    write_file(hub::hub_cache_dir() / "rel-m/third.ucas", "stamped");
    world.save_hub_mods({mod});
    {
        RowLog log;
        (void)verify_installed_files(log.callback());
        // The file with the wrong hash is not reported yet, since the first run stamps it without
        // reading it.
        EXPECT_EQ(log.of("files:m").back(), "warn: 1 file missing");
    }
    // Rewriting the file after it was stamped makes the second run read it, and only now does the
    // wrong hash show. Both kinds of damage then share one row, missing first.
    write_file(hub::hub_cache_dir() / "rel-m/third.ucas", "not it");
    RowLog log;
    (void)verify_installed_files(log.callback());
    EXPECT_EQ(log.of("files:m").back(), "warn: 1 file missing, 1 file changed");
}

// Every run drops the stamps of releases that are no longer installed, also when none of the
// installed mods' stamps changed; a run that changes nothing writes nothing.
TEST(PreflightVerify, StampsOfUninstalledReleasesGoOnEveryRun) {
    PreflightWorld world;
    const auto kept = world.hub_mod("kept");
    world.save_hub_mods({kept, world.hub_mod("gone")});
    (void)verify_installed_files(RowLog().callback());
    // Two mods with two files each give four stamps.
    ASSERT_EQ(hub::load_verify_stamps().size(), 4u);

    // The mod leaves the state but its files stay in the cache, so its stamps must go because of
    // the state and not because files are missing.
    world.save_hub_mods({kept});
    const auto stamps_file = hub::verify_stamps_path();
    const auto saved_at = std::filesystem::last_write_time(stamps_file);
    std::filesystem::last_write_time(stamps_file, saved_at - 10s);
    (void)verify_installed_files(RowLog().callback());
    const auto stamps = hub::load_verify_stamps();
    EXPECT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps.count("rel-kept/kept_P.utoc"), 1u);
    EXPECT_EQ(stamps.count("rel-gone/gone_P.utoc"), 0u);

    // The run above rewrote the stamp file, so its time is set back again, to a value not used
    // before. The next run has nothing to drop and must leave that time alone.
    std::filesystem::last_write_time(stamps_file, saved_at - 20s);
    (void)verify_installed_files(RowLog().callback());
    EXPECT_EQ(std::filesystem::last_write_time(stamps_file), saved_at - 20s);
}

// Code mods: checked when recorded with their files, present, and not of another version.
TEST(PreflightVerify, CodeModFiles) {
    PreflightWorld world;
    // Writes a mod's files and records their hashes under the given version. A failed ASSERT here
    // leaves only the lambda, and the test goes on.
    auto install = [&](const std::string& id, const std::string& version,
                       std::map<std::string, std::string> files) {
        std::map<std::string, std::string> shipped;
        for (const auto& [path, content] : files) {
            write_file(world.mods() / id / path, content);
            shipped[path] = sha256_hex(content);
        }
        ASSERT_TRUE(hub::save_code_mod_record(id, version, "", shipped));
    };
    // Bravo is installed before Alpha, yet Alpha's row is expected first, so the rows follow the
    // ids and not the order of installation.
    install("Bravo", "1.0", {{"main.lua", "bravo"}, {"gone.lua", "g"}});
    install("Alpha", "1.0", {{"main.lua", "alpha"}, {"lib/x.lua", "x"}});
    world.place_code_mod("Alpha", "1.0");
    install("Charlie", "1.0", {{"main.lua", "charlie"}});
    // The record says 1.0 but the mod in place is 2.0. The recorded hashes belong to another
    // version, so Charlie gets no row instead of a false warning.
    world.place_code_mod("Charlie", "2.0");
    install("Delta", "1.0", {{"main.lua", "delta"}});
    // A mod whose folder is gone is passed over, not reported as damaged.
    std::filesystem::remove_all(world.mods() / "Delta");
    // An empty file list gives nothing to compare, so Echo gets no row although it is in place.
    ASSERT_TRUE(hub::save_code_mod_record("Echo", "1.0", "", std::map<std::string, std::string>{}));
    world.place_code_mod("Echo");
    write_file(world.mods() / "Bravo/main.lua", "edited");
    // A missing file of a code mod counts as changed: the row names it beside the edited one, in
    // alphabetical order, with no separate count as for hub mods.
    std::filesystem::remove(world.mods() / "Bravo/gone.lua");

    RowLog log;
    auto damaged = verify_installed_files(log.callback());
    std::vector<std::string> code_rows;
    for (const auto& row : log.rows()) {
        // The prefix matches both the summary row "files:code" and the rows of single mods, which
        // keeps their relative order visible.
        if (row.key.rfind("files:code", 0) == 0) {
            code_rows.push_back(row.key + " " + row.state + (row.detail ? " " + *row.detail : ""));
        }
    }
    // Single mods have no pending or running row, only their result, and these come before the
    // summary's own result.
    EXPECT_EQ(
        code_rows,
        (Rows{"files:code pending", "files:code running", "files:code:Alpha ok intact",
              "files:code:Bravo warn changed: gone.lua, main.lua", "files:code warn 1 changed"}));
    EXPECT_EQ(damaged, (std::vector<DamagedItem>{{"code", "Bravo", "Bravo",
                                                  "its files differ from the signed release",
                                                  std::nullopt}}));

    write_file(world.mods() / "Bravo/main.lua", "bravo");
    write_file(world.mods() / "Bravo/gone.lua", "g");
    RowLog again;
    EXPECT_TRUE(verify_installed_files(again.callback()).empty());
    // The files are back to their recorded content, so Bravo passes again. The count is Alpha and
    // Bravo; the three mods passed over are not in it.
    EXPECT_EQ(again.of("files:code").back(), "ok: 2 intact");
}

// The order of the rows and of the damaged list: core, hub mods in the state's order, code.
TEST(PreflightVerify, RowsReachTheWindowInOrder) {
    PreflightWorld world;
    world.install_runtime("1.0", {{"a.dll", "a"}});
    std::filesystem::remove(world.binaries() / "a.dll");
    // The mods are saved as second, then first, so an alphabetical order would fail the checks
    // below.
    auto second = world.hub_mod("second");
    auto first = world.hub_mod("first");
    std::filesystem::remove(hub::hub_cache_dir() / "rel-first/first_P.utoc");
    std::filesystem::remove(hub::hub_cache_dir() / "rel-second/second_P.utoc");
    world.save_hub_mods({second, first});
    auto app = std::make_shared<talvorn::testing::RecordingApp>();
    const auto damaged = preflight_verify(app);
    ASSERT_EQ(damaged.size(), 3u);
    EXPECT_EQ(damaged[0].id, "modpack");
    EXPECT_EQ(damaged[1].id, "second");
    EXPECT_EQ(damaged[2].id, "first");
    const auto payloads = app->payloads("preflight-progress");
    // Four rows, for core, the two hub mods and code, each go through pending, running and a
    // result: 4 times 3 events. All pending events come first, at 0 to 3, so core is running at 4
    // and has its result at 5.
    ASSERT_EQ(payloads.size(), 12u);
    EXPECT_EQ(payloads[1], R"({"group":"files","key":"files:second","label":"Mod second",)"
                           R"("state":"pending","detail":null})");
    EXPECT_EQ(payloads[5],
              R"({"group":"files","key":"files:core","label":"TALVORN core files",)"
              R"x("state":"warn","detail":"1 of 1 files missing or changed (a.dll)"})x");
    // The window gets damaged items as JSON with the fields in this order; for a hub mod the
    // release id goes along.
    EXPECT_EQ(json::to_compact(damaged[1]).value(),
              R"({"kind":"content","id":"second","name":"Mod second",)"
              R"("detail":"1 file missing","release_id":"rel-second"})");
}

}  // namespace
}  // namespace talvorn::preflight
