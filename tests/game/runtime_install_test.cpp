/*
 * Runs whole runtime installs, removals, recoveries and update checks against a local fake release
 * server and a temporary game folder, then compares the folder, the saved record and the progress
 * events with what is expected. The fixture points the launcher at its own game folder and passes
 * the server's public key to the install, so a published manifest verifies unless a test spoils
 * it. Tests publish first, install second and read files and events last. Folder snapshots show
 * whether a refused install changed anything. Installs that must die half-way run in a child
 * process, since the kill ends the whole process, and recovery then runs in this one.
 */
#include "talvorn/game/runtime_install.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "talvorn/common/transfer.hpp"

#include "support/fake_release_server.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"
#include "support/zip_bytes.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/game/manifest.hpp"
#include "talvorn/game/runtime_verify.hpp"
#include "talvorn/platform/file_lock.hpp"
#include "talvorn/platform/process.hpp"

namespace talvorn::game {
namespace {

namespace fs = std::filesystem;
using testing::BodyFraming;
using testing::FakeReleaseServer;
using testing::IsolatedEnv;
using testing::read_file;
using testing::RecordingApp;
using testing::TempDir;
using testing::text_reply;
using testing::with_nul;
using testing::write_file;

// One progress event in a form that can be compared whole. Equality is exact, percent included, so
// the tests write fractional percents as the arithmetic that yields them, such as 62 + 25.0f * 3 /
// 5, and not as rounded decimals.
struct Event {
    std::string stage;
    std::string message;
    float percent;
    friend bool operator==(const Event&, const Event&) = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print both sides
// when a comparison of events fails.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << "{" << e.stage << ", " << e.message << ", " << e.percent << "}";
}

std::vector<Event> events_of(const RecordingApp& app) {
    std::vector<Event> events;
    for (const auto& payload : app.payloads("install-progress")) {
        auto json = nlohmann::json::parse(payload);
        // A missing key makes at() throw, so a malformed event fails the test instead of comparing
        // as a blank one.
        events.push_back({json.at("stage"), json.at("message"), json.at("percent").get<float>()});
    }
    return events;
}

struct File {
    std::string name;
    std::string bytes;
    // Tests that look for a member's bytes inside the finished archive must choose stored, since
    // deflated data does not hold them verbatim.
    zip::Compression compression = zip::Compression::deflate;
};

std::vector<std::uint8_t> make_zip(const std::vector<File>& files) {
    std::vector<zip::NewMember> members;
    for (const auto& f : files)
        members.push_back(
            {f.name, std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.end()), f.compression});
    auto archive = zip::write_archive(members);
    // Throwing keeps a broken fixture from passing for a refusal by the install under test.
    if (!archive) throw std::runtime_error(archive.error());
    return *archive;
}

// Takes size and digest from the bytes given here. A test builds a mismatch by giving these bytes
// to the manifest and different ones to the archive, as with core and core + "!".
ManifestFile listed(std::string path, std::string_view bytes, bool config = false) {
    return {std::move(path), sha256_hex(bytes), bytes.size(), config};
}

// Uses the same pretty form that the tests apply to the saved record, so a record read back after
// an install can be compared with the published text byte for byte.
std::string manifest_text(const std::vector<ManifestFile>& files, std::string version = "1.4.0") {
    return json::to_pretty(ModpackManifest{std::move(version), "3.0.1", files}).value();
}

// Every file and folder below a folder, with the files' bytes: a whole-folder snapshot.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string key = fs::relative(entry.path(), folder).string();
        // Folders get a marker value, so an empty folder left behind also makes two snapshots
        // differ.
        out[key] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    }
    return out;
}

// Makes the first member declare `size` uncompressed bytes, in its central record and, when it
// has one there, in its local header: a member that lies about its size.
// A one-member archive with the compression method of its local header and central record
// replaced.
std::vector<std::uint8_t> with_method(std::vector<std::uint8_t> archive, std::uint16_t method) {
    // ZIP numbers are little-endian: method 9 is stored as the bytes 9 and 0.
    auto put = [&](std::size_t at) {
        archive[at] = static_cast<std::uint8_t>(method);
        archive[at + 1] = static_cast<std::uint8_t>(method >> 8);
    };
    // The first local header starts at byte 0 and keeps its method at offset 8. The central record
    // keeps its own copy at offset 10, and both have to change for the archive to agree with
    // itself.
    put(8);
    // A central record has 46 fixed bytes, so the bound keeps the signature test and the write at
    // offset 10 inside the archive. The local header cannot match, because its signature ends in 3
    // and 4, not 1 and 2.
    for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
        if (archive[at] == 'P' && archive[at + 1] == 'K' && archive[at + 2] == 1 &&
            archive[at + 3] == 2) {
            put(at + 10);
            break;
        }
    }
    return archive;
}

class RuntimeInstall : public ::testing::Test {
  protected:
    // Creates the Win64 folder as well, since an install refuses a game folder that has no
    // binaries directory.
    RuntimeInstall() {
        fs::create_directories(binaries());
        env_.set("TALVORN_GAME_DIR", game_.path().string());
    }

    fs::path binaries() const { return game_ / "Duvivorar/Binaries/Win64"; }
    ReleaseServer release() const { return {server_.root(), server_.key().public_key_base64()}; }
    tl::expected<void, std::string> install(const InstallHooks& hooks = {}) {
        return install_modpack(&app_, hooks, release(), GameSearch{});
    }
    std::vector<Event> events() const { return events_of(app_); }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(e.stage);
        return out;
    }

    // Members are destroyed in reverse order, so the environment is set up before the game folder,
    // server and app and outlives them.
    IsolatedEnv env_;
    TempDir game_;
    FakeReleaseServer server_;
    RecordingApp app_;
};

const std::string loader = "loader bytes";
// Longer than one 64 KiB read, and not compressible.
const std::string core = [] {
    // A fixed seed gives the same 70000 bytes on each run, which is past the 65536 of one read.
    // The top byte of the state is taken because the low bits of such a generator repeat after
    // short cycles, and repeats would let the data compress.
    std::string bytes(70000, '\0');
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}();
const std::string settings_ini = "[Debug]\nConsoleEnabled = 0\n";

TEST_F(RuntimeInstall, GoodInstallEventsFilesAndRecord) {
    // Besides the three listed files, the archive holds a folder entry and a __MACOSX member.
    // Neither is in the manifest, and neither may cause the refusal that another unlisted member
    // would.
    const std::vector<File> files = {
        {"ue4ss/", ""},
        {"dwmapi.dll", loader, zip::Compression::stored},
        {"__MACOSX/._dwmapi.dll", "junk"},
        {"ue4ss/UE4SS.dll", core},
        {"ue4ss/UE4SS-settings.ini", settings_ini},
    };
    const auto manifest =
        manifest_text({listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", core),
                       listed("ue4ss/UE4SS-settings.ini", settings_ini, true)});
    server_.publish(manifest, make_zip(files));

    std::vector<std::string> steps;
    InstallHooks hooks;
    // A second app receives the transfer events, so that they can be read apart from the install
    // progress sent to app_.
    auto transfers = std::make_shared<testing::RecordingApp>();
    transfer_begin("t1", transfers);
    hooks.install_default_code_mods = [&]() -> tl::expected<std::vector<std::string>, std::string> {
        // Reads the record from inside the hook to prove the order: the record has to be on disk
        // before default mods are installed. The single entry expected in steps also shows that
        // the hook ran once.
        steps.push_back(read_installed_manifest() ? "record saved" : "no record");
        return std::vector<std::string>{"TALVORNCore", "TALVORNHud"};
    };
    auto result = install(hooks);
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(read_file(binaries() / "dwmapi.dll"), loader);
    EXPECT_EQ(read_file(binaries() / "ue4ss/UE4SS.dll"), core);
    EXPECT_EQ(read_file(binaries() / "ue4ss/UE4SS-settings.ini"), settings_ini);
    EXPECT_FALSE(fs::exists(binaries() / "__MACOSX"));
    // Only the placed files remain: the staging folder is gone.
    EXPECT_EQ(snapshot(binaries()).size(), 4u);
    transfer_end();
    auto final_event = json::read_text<TransferEvent>(transfers->payloads("transfer").back());
    ASSERT_TRUE(final_event);
    // Counts uncompressed bytes of placed files, so the junk in the __MACOSX member is not part of
    // the sum.
    EXPECT_EQ(final_event->written, loader.size() + core.size() + settings_ini.size());
    EXPECT_EQ(final_event->received, final_event->total);
    EXPECT_EQ(steps, std::vector<std::string>{"record saved"});
    auto record = read_installed_manifest();
    ASSERT_TRUE(record);
    // Formatting the saved record again must give the published text, which covers versions, file
    // order, digests, sizes and config flags in one comparison.
    EXPECT_EQ(json::to_pretty(*record).value(), manifest);

    auto all = events();
    // The download reports its pieces between 5 and 60 and ends at exactly 60.
    std::vector<Event> head(all.begin(), all.begin() + 3);
    EXPECT_EQ(head, (std::vector<Event>{{"downloading", "Fetching runtime manifest...", 0},
                                        {"downloading", "Verifying manifest signature...", 3},
                                        {"downloading", "Downloading runtime...", 5}}));
    std::size_t at = 3;
    float last = 5;
    // The number of progress events depends on how the body arrives, so the loop accepts any run
    // of them but requires each percent to be above the one before. The check on at after the loop
    // makes sure there was at least one.
    while (at < all.size() && all[at].message.rfind("Downloading... ", 0) == 0) {
        EXPECT_EQ(all[at].stage, "downloading");
        EXPECT_GT(all[at].percent, last);
        last = all[at].percent;
        ++at;
    }
    ASSERT_GT(at, 3u);
    EXPECT_FLOAT_EQ(last, 60.0f);
    // The archive is a little over 70000 bytes, which rounds to 0.1 MB on both sides.
    EXPECT_THAT(all[at - 1].message,
                ::testing::MatchesRegex(R"(Downloading\.\.\. 0\.1 MB / 0\.1 MB)"));

    std::vector<Event> rest(all.begin() + static_cast<long>(at), all.end());
    // Five entries: the folder and __MACOSX entries count in n but send nothing.
    EXPECT_EQ(rest, (std::vector<Event>{
                        {"downloading", "Download complete.", 60},
                        {"extracting", "Extracting runtime...", 62},
                        {"extracting", "Extracting: dwmapi.dll", 62 + 25.0f * 1 / 5},
                        {"extracting", "Extracting: ue4ss/UE4SS.dll", 62 + 25.0f * 3 / 5},
                        {"extracting", "Extracting: ue4ss/UE4SS-settings.ini", 62 + 25.0f * 4 / 5},
                        {"extracting", "Extraction complete.", 87},
                        {"verifying", "Verifying file integrity...", 88},
                        {"verifying", "Checking: dwmapi.dll", 88},
                        {"verifying", "Checking: ue4ss/UE4SS.dll", 88 + 10.0f * 1 / 3},
                        {"verifying", "Checking: ue4ss/UE4SS-settings.ini", 88 + 10.0f * 2 / 3},
                        {"extracting", "Installing default mods...", 98},
                        {"done",
                         "Installation complete! All files verified. Installed TALVORNCore, "
                         "TALVORNHud.",
                         100},
                    }));
}

TEST_F(RuntimeInstall, ManyMembersKeepArchiveOrderInTheirEvents) {
    std::vector<File> files;
    std::vector<ManifestFile> entries;
    for (int i = 0; i < 200; ++i) {
        std::string name = "ue4ss/Mods/m" + std::to_string(i) + ".lua";
        // Sizes jump about: 0 bytes for i = 0, 49847 for i = 50 and 847 for i = 51. With the
        // alternating compression methods, this would expose an event order that followed size or
        // method instead of the archive.
        std::string bytes(static_cast<std::size_t>(i * 997 % 50000), char('a' + i % 26));
        files.push_back(
            {name, bytes, i % 2 ? zip::Compression::stored : zip::Compression::deflate});
        entries.push_back(listed(name, bytes));
    }
    server_.publish(manifest_text(entries), make_zip(files));
    ASSERT_TRUE(install());
    std::vector<std::string> extracted;
    for (const auto& e : events()) {
        // The prefix "Extracting: " is 12 characters long, so substr leaves the bare member name.
        if (e.message.rfind("Extracting: ", 0) == 0) extracted.push_back(e.message.substr(12));
    }
    ASSERT_EQ(extracted.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(extracted[i], files[i].name);
        EXPECT_EQ(read_file(binaries() / files[i].name), files[i].bytes);
    }
}

TEST_F(RuntimeInstall, RefusalsLeaveTheGameFolderUntouched) {
    // The folder starts with an older runtime, so the snapshots also catch a refused install that
    // overwrites or deletes files, not just one that adds them.
    write_file(binaries() / "dwmapi.dll", "old loader");
    write_file(binaries() / "ue4ss/UE4SS.dll", "old core");
    const auto before = snapshot(binaries());
    const std::string good_manifest =
        manifest_text({listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", core)});
    const auto good_zip = make_zip({{"dwmapi.dll", loader}, {"ue4ss/UE4SS.dll", core}});

    const std::string no_signature =
        "The runtime manifest has no signature (404 Not Found). Refusing to install: this bundle "
        "injects a DLL into the game process.";
    const std::string does_not_verify =
        "The runtime manifest signature does not verify against this launcher's key. Refusing to "
        "install anything from it.";
    const std::string outside =
        "Refusing to extract an absolute path or one outside the game folder: ";
    const std::string refusing = "Refusing to install.";

    // One release that must be refused. An error ending in a colon and a space is compared as a
    // prefix, and any other has to match whole. Set archive_requested to false where the refusal
    // has to come before the archive is fetched.
    struct Case {
        const char* name;
        std::function<void(FakeReleaseServer&)> serve;
        std::string error;
        bool archive_requested = true;
    };
    auto with_zip = [&](std::vector<File> files, std::vector<ManifestFile> entries) {
        // Captures by value because the returned function runs after with_zip has ended, when its
        // parameters no longer exist.
        return [=](FakeReleaseServer& s) { s.publish(manifest_text(entries), make_zip(files)); };
    };
    // The first six cases fail on the signature or on parsing the manifest, so the archive may not
    // even be requested. The path cases list their odd names in the manifest too, so the refusal
    // must come from the path check and not from the check for unlisted files. Two dots are
    // refused anywhere in a name, as notes..txt shows.
    const Case cases[] = {
        {"signature missing",
         [&](FakeReleaseServer& s) {
             s.publish(good_manifest, good_zip);
             s.publish_signature(text_reply(404, "no"));
         },
         no_signature, false},
        {"signature not base64",
         [&](FakeReleaseServer& s) {
             s.publish(good_manifest, good_zip);
             // Set after publish, so that this reply takes the place of the good signature.
             s.publish_signature(text_reply(200, "not base64!"));
         },
         "Signature is not valid base64", false},
        {"signature too short",
         [&](FakeReleaseServer& s) {
             s.publish(good_manifest, good_zip);
             // These four characters are valid base64 but decode to three bytes, so the length
             // check has to catch them.
             s.publish_signature(text_reply(200, "AAAA"));
         },
         "Signature is not 64 bytes", false},
        {"signed with another key",
         [&](FakeReleaseServer& s) {
             s.publish(good_manifest, good_zip);
             testing::TestSigningKey other;
             s.publish_signature(text_reply(200, other.sign_base64(good_manifest)));
         },
         does_not_verify, false},
        {"manifest changed after signing",
         [&](FakeReleaseServer& s) {
             s.publish(good_manifest, good_zip);
             // One added space leaves the JSON equal in meaning. The signature covers the exact
             // bytes, so it must fail all the same.
             s.http().route("GET", "/runtime/latest/manifest.json",
                            text_reply(200, good_manifest + " "));
         },
         does_not_verify, false},
        {"signed but unreadable manifest",
         [&](FakeReleaseServer& s) { s.publish("{\"version\": 1}", good_zip); },
         "Failed to parse manifest: invalid type: integer `1`, expected a string at line 1 column "
         "13",
         false},
        {"dot-dot", with_zip({{"a/../dwmapi.dll", loader}}, {listed("a/../dwmapi.dll", loader)}),
         "Refusing to extract a path with '..': a/../dwmapi.dll"},
        {"dots inside a name", with_zip({{"notes..txt", "x"}}, {listed("notes..txt", "x")}),
         "Refusing to extract a path with '..': notes..txt"},
        {"absolute", with_zip({{"/etc/evil", "x"}}, {listed("/etc/evil", "x")}),
         outside + "/etc/evil"},
        {"backslash", with_zip({{"\\evil.dll", "x"}}, {listed("\\evil.dll", "x")}),
         outside + "\\evil.dll"},
        {"drive", with_zip({{"C:evil.dll", "x"}}, {listed("C:evil.dll", "x")}),
         outside + "C:evil.dll"},
        {"unlisted file",
         with_zip({{"dwmapi.dll", loader}, {"ue4ss/extra.dll", "x"}},
                  {listed("dwmapi.dll", loader)}),
         "The runtime archive holds ue4ss/extra.dll, which its signed manifest does not list. "
         "Refusing to install."},
        {"mismatching file",
         with_zip({{"dwmapi.dll", loader}, {"ue4ss/UE4SS.dll", "?" + core.substr(1)}},
                  {listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", core)}),
         "ue4ss/UE4SS.dll in the runtime archive does not match its signed manifest. Refusing to "
         "install."},
        {"larger than its listed size",
         with_zip({{"dwmapi.dll", loader}, {"ue4ss/UE4SS.dll", core + "!"}},
                  {listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", core)}),
         "ue4ss/UE4SS.dll in the runtime archive is larger than its signed manifest lists. "
         "Refusing to install."},
        {"a name given twice with other bytes",
         with_zip({{"dwmapi.dll", loader}, {"dwmapi.dll", "?" + loader.substr(1)}},
                  {listed("dwmapi.dll", loader), listed("dwmapi.dll", "?" + loader.substr(1))}),
         "dwmapi.dll in the runtime archive does not match its signed manifest. Refusing to "
         "install."},
        {"copies past the manifest's total",
         [&](FakeReleaseServer& s) {
             // Each copy matches its listed size and digest, so only a running total can stop
             // them. The manifest lists 262144 + 12 = 262156 bytes, and the second copy would
             // already bring the total to 524288.
             const std::string zeros(256 * 1024, '\0');
             std::vector<File> copies(100, File{"ue4ss/zeros.bin", zeros});
             s.publish(
                 manifest_text({listed("ue4ss/zeros.bin", zeros), listed("dwmapi.dll", loader)}),
                 make_zip(copies));
         },
         "The runtime archive holds more bytes than its signed manifest lists. Refusing to "
         "install."},
        {"a control character in a name",
         with_zip({{"dwmapi.dll", loader}, {"ue4ss/a\nb\x1b.dll", "x"}},
                  {listed("dwmapi.dll", loader)}),
         "The runtime archive holds ue4ss/a\\x0ab\\x1b.dll, which its signed manifest does not "
         "list. Refusing to install."},
        {"a NUL in a name",
         [&](FakeReleaseServer& s) {
             // Read as a C string, the second name would end at dwmapi.dll, which is listed. The
             // expected error shows the whole name, with the zero byte escaped as \x00.
             s.publish(manifest_text({listed("dwmapi.dll", loader)}),
                       with_nul(make_zip({{"dwmapi.dll", loader}, {"dwmapi.dll@evil", "x"}})));
         },
         outside + "dwmapi.dll\\x00evil"},
        {"a member that inflates past what it declares",
         [&](FakeReleaseServer& s) {
             // The archive declares 1000 bytes and the manifest lists 1000 with the digest of all
             // 300000. Comparing the two sizes finds nothing wrong, so the bytes have to be
             // counted as they inflate.
             const std::string zeros(300000, '\0');
             auto archive = make_zip({{"ue4ss/zeros.bin", zeros}});
             archive = talvorn::testing::with_declared_size(std::move(archive), 1000);
             s.publish(manifest_text({{"ue4ss/zeros.bin", sha256_hex(zeros), 1000, false}}),
                       archive);
         },
         "ue4ss/zeros.bin in the runtime archive is larger than its signed manifest lists. "
         "Refusing to install."},
        // A member that cannot be opened, unlike one whose data is damaged.
        {"a member of an unsupported method",
         [&](FakeReleaseServer& s) {
             s.publish(manifest_text({listed("dwmapi.dll", loader)}),
                       with_method(make_zip({{"dwmapi.dll", loader}}), 9));
         },
         "Zip entry error: entry dwmapi.dll: unsupported compression method 9"},
        {"upper-case digest",
         [&](FakeReleaseServer& s) {
             // Only the letter case of the digest changes. Digests are compared as text, so hex in
             // upper case counts as a mismatch.
             auto entry = listed("dwmapi.dll", loader);
             for (auto& c : entry.sha256)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s.publish(manifest_text({entry}), make_zip({{"dwmapi.dll", loader}}));
         },
         "dwmapi.dll in the runtime archive does not match its signed manifest. Refusing to "
         "install."},
        {"not a zip",
         [&](FakeReleaseServer& s) {
             s.publish(good_manifest, std::vector<std::uint8_t>(100, 'z'));
         },
         "Failed to open zip: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own gives each case fresh routes and a request count that starts at
        // zero. The game folder is shared, and it stays usable because each case has to leave it
        // as it was.
        FakeReleaseServer server;
        c.serve(server);
        RecordingApp app;
        auto result = install_modpack(&app, {}, {server.root(), server.key().public_key_base64()},
                                      GameSearch{});
        ASSERT_FALSE(result);
        if (c.error.ends_with(": ")) {
            EXPECT_THAT(result.error(), ::testing::StartsWith(c.error));
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        // Refusals about the archive's content must close with the same sentence. The two
        // signature messages and the path messages also contain the word but end differently, so
        // they are left out.
        if (c.error.find("Refusing") != std::string::npos && c.error != no_signature &&
            c.error != does_not_verify && c.error.find("'..'") == std::string::npos &&
            c.error.find(outside) == std::string::npos) {
            EXPECT_THAT(result.error(), ::testing::EndsWith(refusing));
        }
        EXPECT_EQ(server.requests_for("runtime.zip"), c.archive_requested ? 1u : 0u);
        EXPECT_EQ(snapshot(binaries()), before);
        EXPECT_FALSE(read_installed_manifest());
        for (const auto& e : events_of(app))
            EXPECT_NE(e.stage, "done");
    }
}

TEST_F(RuntimeInstall, DamagedMemberIsAWriteFailureAndPlacesNothing) {
    const std::string payload(5000, 'p');
    auto archive = make_zip({{"dwmapi.dll", loader, zip::Compression::stored},
                             {"ue4ss/UE4SS.dll", payload, zip::Compression::stored}});
    auto at = std::search(archive.begin(), archive.end(), payload.begin(), payload.end());
    ASSERT_NE(at, archive.end());
    // Both members are stored, so the payload can be found verbatim in the archive. Flipping one
    // bit keeps the size right and breaks the checksum, which surfaces only while the member is
    // being read.
    at[100] ^= 1;
    server_.publish(
        manifest_text({listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", payload)}), archive);
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("Failed to write " +
                                                      (binaries() / "ue4ss/UE4SS.dll").string()));
    // The loader comes first in the archive and is intact, yet it must not be placed either. The
    // empty folder also shows that the staging folder was removed.
    EXPECT_TRUE(snapshot(binaries()).empty());
}

// Members the install does not place are passed over undecoded: a damaged one costs nothing.
TEST_F(RuntimeInstall, SkippedAndKeptMembersAreNotDecoded) {
    write_file(binaries() / "ue4ss/UE4SS-settings.ini", "mine");
    const std::string payload(5000, 'p');
    auto archive = make_zip({{"__MACOSX/._dwmapi.dll", payload, zip::Compression::stored},
                             {"ue4ss/UE4SS-settings.ini", payload, zip::Compression::stored},
                             {"dwmapi.dll", loader}});
    // Both copies of the payload fail their CRC when read.
    for (int copy = 0; copy < 2; ++copy) {
        // After the first flip, the first copy has only 4899 unbroken bytes left behind the
        // damaged one, too few to match the 5000 of the payload. The second search therefore lands
        // on the second copy.
        auto at = std::search(archive.begin() + (copy ? 100 : 0), archive.end(), payload.begin(),
                              payload.end());
        ASSERT_NE(at, archive.end());
        at[100] ^= 1;
    }
    server_.publish(manifest_text({listed("dwmapi.dll", loader),
                                   listed("ue4ss/UE4SS-settings.ini", settings_ini, true)}),
                    archive);
    auto result = install();
    // Success shows that the kept member was not compared either: its 5000 bytes differ from the
    // settings the manifest lists.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(binaries() / "dwmapi.dll"), loader);
    EXPECT_EQ(read_file(binaries() / "ue4ss/UE4SS-settings.ini"), "mine");
}

// A name given twice with the same bytes is staged once and placed; the archive then lacks a
// listed file, which is a warning.
TEST_F(RuntimeInstall, AnIdenticalRepeatWithinTheManifestsTotalIsPlacedOnce) {
    // The manifest lists 12 + 70000 bytes and the two copies of the loader need 24, so the limit
    // on the total does not step in. The missing UE4SS.dll is the one warning expected.
    server_.publish(manifest_text({listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", core)}),
                    make_zip({{"dwmapi.dll", loader}, {"dwmapi.dll", loader}}));
    auto transfers = std::make_shared<testing::RecordingApp>();
    transfer_begin("t1", transfers);
    auto result = install();
    transfer_end();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(binaries() / "dwmapi.dll"), loader);
    EXPECT_EQ(events().back(),
              (Event{"done", "Installation complete with 1 verification warning(s).", 100}));
    auto last = json::read_text<TransferEvent>(transfers->payloads("transfer").back());
    ASSERT_TRUE(last);
    // 12 bytes and not 24: the repeat is not counted as written a second time.
    EXPECT_EQ(last->written, loader.size());
}

// No file is placed through a link below the binaries folder; the game root itself may be
// reached through one.
TEST_F(RuntimeInstall, LinksBelowTheBinariesFolderAreRefused) {
    TempDir outside;
    write_file(outside / "UE4SS.dll", "outside");
    fs::create_directory_symlink(outside.path(), binaries() / "ue4ss");
    server_.publish(manifest_text({listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", core)}),
                    make_zip({{"dwmapi.dll", loader}, {"ue4ss/UE4SS.dll", core}}));
    const auto before = snapshot(binaries());
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The game folder holds a symbolic link at " +
                                   (binaries() / "ue4ss").string() +
                                   ". The runtime is never placed through links. Refusing to "
                                   "install.");
    // The snapshot does not descend into a linked folder, so the file behind the link has to be
    // read directly.
    EXPECT_EQ(read_file(outside / "UE4SS.dll"), "outside");
    EXPECT_EQ(snapshot(binaries()), before);
    EXPECT_FALSE(read_installed_manifest());

    // Removes the link itself and leaves its target alone. What follows reaches the game root
    // through a link, which is allowed.
    fs::remove(binaries() / "ue4ss");
    TempDir links;
    fs::create_directory_symlink(game_.path(), links / "game");
    env_.set("TALVORN_GAME_DIR", (links / "game").string());
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(binaries() / "ue4ss/UE4SS.dll"), core);
}

TEST_F(RuntimeInstall, ConfigFilesAreKept) {
    const std::string other_ini = "[General]\n";
    write_file(binaries() / "ue4ss/UE4SS-settings.ini", "mine");
    const std::vector<ManifestFile> entries = {
        listed("dwmapi.dll", loader), listed("ue4ss/UE4SS-settings.ini", settings_ini, true),
        listed("ue4ss/Mods/mods.txt", other_ini, true)};
    const auto archive = make_zip({{"dwmapi.dll", loader},
                                   {"ue4ss/UE4SS-settings.ini", settings_ini},
                                   {"ue4ss/Mods/mods.txt", other_ini}});
    server_.publish(manifest_text(entries), archive);
    ASSERT_TRUE(install());
    EXPECT_EQ(read_file(binaries() / "ue4ss/UE4SS-settings.ini"), "mine");
    // The absent config file is extracted, and checked like any other.
    EXPECT_EQ(read_file(binaries() / "ue4ss/Mods/mods.txt"), other_ini);
    auto all = events();
    EXPECT_EQ(all.back(),
              (Event{"done", "Installation complete. Kept your ue4ss/UE4SS-settings.ini.", 100}));
    // A kept file must not be checked against the manifest, because the user's "mine" would count
    // as a mismatch and raise a warning.
    for (const auto& e : all)
        EXPECT_NE(e.message, "Checking: ue4ss/UE4SS-settings.ini");

    // Both config files now exist: both are kept.
    app_.clear();
    // One kept file is named in the final message, while two or more are given as a count. The
    // events were cleared, so back() can only come from this second run.
    ASSERT_TRUE(install());
    EXPECT_EQ(events().back(),
              (Event{"done", "Installation complete. Kept your 2 existing config files.", 100}));
}

TEST_F(RuntimeInstall, FilesTheArchiveLacksAreWarnings) {
    write_file(binaries() / "ue4ss/old.dll", "changed");
    fs::create_directories(binaries() / "ue4ss/folder.dll");
    write_file(binaries() / "ue4ss/kept.dll", "same");
    write_file(binaries() / "dwmapi.dll.disabled", "switched off copy");
    // The archive brings only the loader, so the other four are checked as they lie on disk. The
    // changed old.dll, the absent gone.dll and the folder in place of folder.dll make three
    // warnings; kept.dll matches.
    const std::vector<ManifestFile> entries = {
        listed("dwmapi.dll", loader), listed("ue4ss/old.dll", "original"),
        listed("ue4ss/gone.dll", "x"), listed("ue4ss/folder.dll", "y"),
        listed("ue4ss/kept.dll", "same")};
    server_.publish(manifest_text(entries), make_zip({{"dwmapi.dll", loader}}));
    InstallHooks hooks;
    // A failing hook must not fail the install. The reason goes to stderr and the final message
    // only gains a hint.
    hooks.install_default_code_mods = []() -> tl::expected<std::vector<std::string>, std::string> {
        return tl::make_unexpected(std::string("Game not found"));
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install(hooks));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Default mods were not installed: Game not found\n");
    EXPECT_EQ(events().back(),
              (Event{"done",
                     "Installation complete with 3 verification warning(s). Default mods could "
                     "not be installed \u2014 add them from My Mods.",
                     100}));
    // Installing while switched off writes the loader and leaves the switched-off copy.
    EXPECT_EQ(read_file(binaries() / "dwmapi.dll"), loader);
    EXPECT_EQ(read_file(binaries() / "dwmapi.dll.disabled"), "switched off copy");
    EXPECT_TRUE(read_installed_manifest());
}

TEST_F(RuntimeInstall, WithoutContentLengthTheDownloadJumpsTo60) {
    server_.publish_manifest(manifest_text({listed("ue4ss/UE4SS.dll", core)}));
    // The end of this body is marked by closing the connection, so no total is known and no
    // percent can be worked out. The event at 5 is therefore followed directly by the one at 60.
    server_.publish_archive(make_zip({{"ue4ss/UE4SS.dll", core}}), BodyFraming::close);
    ASSERT_TRUE(install());
    auto all = events();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[2], (Event{"downloading", "Downloading runtime...", 5}));
    EXPECT_EQ(all[3], (Event{"downloading", "Download complete.", 60}));
    EXPECT_EQ(read_file(binaries() / "ue4ss/UE4SS.dll"), core);
}

// An archive of only a folder entry (the ZIP reader refuses an archive without entries).
TEST_F(RuntimeInstall, NothingToExtractAndEmptyFileList) {
    // No hook is set, yet the step for default mods is still reported, and the final message names
    // no mods.
    server_.publish(manifest_text({}), make_zip({{"ue4ss/", ""}}));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> messages;
    for (const auto& e : events())
        messages.push_back(e.message);
    EXPECT_THAT(messages, ::testing::ElementsAre(
                              "Fetching runtime manifest...", "Verifying manifest signature...",
                              "Downloading runtime...", ::testing::StartsWith("Downloading... "),
                              "Download complete.", "Extracting runtime...", "Extraction complete.",
                              "Verifying file integrity...", "Installing default mods...",
                              "Installation complete! All files verified."));
    auto record = read_installed_manifest();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->files.empty());
}

TEST_F(RuntimeInstall, OversizedDeclaredArchiveIsRefusedBeforeReading) {
    server_.publish_manifest(manifest_text({}));
    testing::Reply reply;
    reply.body = "PK";
    // The body is just two bytes, so the refusal can only come from the declared length, one byte
    // past the limit.
    reply.declared_length = max_runtime_archive + 1;
    server_.http().route("GET", "/runtime/latest/runtime.zip", reply);
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(),
                ::testing::StartsWith("Download read error: the response declares"));
}

// A whole-folder snapshot of a folder holding exactly these files.
std::map<std::string, std::string> snapshot_of(const std::map<std::string, std::string>& files) {
    // Writes real files and uses the same snapshot function, so folder entries appear in the
    // expected state just as they do in the game folder.
    TempDir folder;
    for (const auto& [name, bytes] : files)
        write_file(folder / name, bytes);
    return snapshot(folder.path());
}

// Killed at any point of its placement, an install ends, after the next start's recovery or
// with the next install, as the old runtime whole (killed before the journal) or the new one
// whole, with a record that says so.
TEST_F(RuntimeInstall, KilledWhilePlacingEndsAsOneWholeRuntime) {
    const std::map<std::string, std::string> old_files = {
        {"dwmapi.dll", "old loader"},
        {"ue4ss/UE4SS.dll", "old core"},
        {"ue4ss/Mods/old/Scripts/main.lua", "-- old"},
    };
    std::map<std::string, std::string> new_files = {
        {"dwmapi.dll", loader},
        {"ue4ss/UE4SS.dll", core},
    };
    // Six mods and the two libraries make eight files, so the placing indexes run from 0 to 7 and
    // the last case stops at the final file.
    for (int i = 0; i < 6; ++i)
        new_files["ue4ss/Mods/m" + std::to_string(i) + "/Scripts/main.lua"] =
            "-- " + std::to_string(i);
    std::vector<File> members;
    std::vector<ManifestFile> entries;
    for (const auto& [name, bytes] : new_files) {
        members.push_back({name, bytes});
        entries.push_back(listed(name, bytes));
    }
    const std::string new_manifest = manifest_text(entries, "2.0.0");
    server_.publish(new_manifest, make_zip(members));
    // Starts from the old files because an install does not delete what it does not list: the old
    // mod script must still be there afterwards.
    std::map<std::string, std::string> whole_new = old_files;
    for (const auto& [name, bytes] : new_files)
        whole_new[name] = bytes;
    const auto old_state = snapshot_of(old_files);
    const auto new_state = snapshot_of(whole_new);

    struct Case {
        std::string point;
        std::size_t index;
        bool finished;  // the new runtime is there afterwards
    };
    // Only a kill at "staged" comes before the journal exists and leaves the old runtime. From
    // "placing" 0 onward, the journal lets recovery carry the install to its end.
    const Case cases[] = {
        {"staged", 0, false}, {"placing", 0, true}, {"placing", 1, true},  {"placing", 4, true},
        {"placing", 7, true}, {"placed", 0, true},  {"recorded", 0, true},
    };
    for (const bool by_install : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.point + " " + std::to_string(c.index) +
                         (by_install ? " (next install)" : " (next start)"));
            // Each case begins again from the old runtime and a 1.0.0 record, since the case
            // before it left other files and possibly the new record.
            fs::remove_all(binaries());
            for (const auto& [name, bytes] : old_files)
                write_file(binaries() / name, bytes);
            ASSERT_TRUE(write_installed_manifest({"1.0.0", "3.0.1", {}}));

            auto run = platform::run_captured({TALVORN_INSTALL_CHILD_PATH,
                                               {server_.root(), server_.key().public_key_base64(),
                                                c.point, std::to_string(c.index)},
                                               std::nullopt,
                                               {}},
                                              std::chrono::seconds(120));
            ASSERT_TRUE(run) << run.error();
            // 137 is the usual code for a process ended by signal 9. Any other value would mean
            // the child finished or failed before it reached the chosen point, and the case would
            // prove nothing.
            ASSERT_EQ(run->exit_code, 128 + 9) << run->err;
            // Index 0 is left out because a change is only counted on once the kill comes at a
            // later file.
            if (c.point == "placing" && c.index > 0) {
                // Killed half-way: part old, part new, until the recovery.
                EXPECT_NE(snapshot(binaries()), old_state);
            }

            if (by_install) {
                // The next install ends with the new runtime in each case, even after "staged",
                // because the server still offers version 2.0.0.
                ASSERT_TRUE(install());
                EXPECT_EQ(snapshot(binaries()), new_state);
                EXPECT_EQ(read_installed_manifest()->version, "2.0.0");
            } else {
                ::testing::internal::CaptureStderr();
                auto recovered = recover_runtime_install(GameSearch{});
                const std::string said = ::testing::internal::GetCapturedStderr();
                ASSERT_TRUE(recovered) << recovered.error();
                EXPECT_EQ(snapshot(binaries()), c.finished ? new_state : old_state);
                auto record = read_installed_manifest();
                ASSERT_TRUE(record);
                EXPECT_EQ(record->version, c.finished ? "2.0.0" : "1.0.0");
                if (c.finished) {
                    EXPECT_EQ(json::to_pretty(*record).value(), new_manifest);
                }
                // The message must appear exactly when an install was finished, so a recovery with
                // nothing to complete may not claim otherwise.
                EXPECT_EQ(said.find("runtime: finished the interrupted install of version 2.0.0") !=
                              std::string::npos,
                          c.finished)
                    << said;
            }
            // Whichever way the install was settled, the journal has to be gone, or a later start
            // would act on it again.
            EXPECT_FALSE(fs::exists(env_.launcher_data() / "runtime_placement.json"));
        }
    }
}

// Removing the runtime forgets a placement that a kill left unfinished.
TEST_F(RuntimeInstall, RemovingTheRuntimeForgetsAnUnfinishedPlacement) {
    server_.publish(manifest_text({listed("dwmapi.dll", loader), listed("ue4ss/UE4SS.dll", core)}),
                    make_zip({{"dwmapi.dll", loader}, {"ue4ss/UE4SS.dll", core}}));
    auto run =
        platform::run_captured({TALVORN_INSTALL_CHILD_PATH,
                                {server_.root(), server_.key().public_key_base64(), "placing", "1"},
                                std::nullopt,
                                {}},
                               std::chrono::seconds(120));
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 128 + 9) << run->err;
    // Makes sure the kill left a journal, since the rest of the test means nothing without one.
    ASSERT_TRUE(fs::exists(env_.launcher_data() / "runtime_placement.json"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(uninstall_modpack(GameSearch{}));
    // Recovery runs after the removal on purpose: if the journal were still there, it would put
    // the runtime back into the emptied folder.
    ASSERT_TRUE(recover_runtime_install(GameSearch{}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(snapshot(binaries()).empty());
    EXPECT_FALSE(read_installed_manifest());
}

// Staging folders of installs that ended early and temporaries of killed record writes go at the
// next start and before an install; those of a running install stay.
TEST_F(RuntimeInstall, LeftoversOfEndedInstallsAreRemovedButNotThoseInUse) {
    int gone_pid = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> gone_pid;
    ASSERT_GT(gone_pid, 0);
    ++gone_pid;  // above any process id the system hands out
    const fs::path data = env_.launcher_data();
    const fs::path stale = binaries() / ".talvorn-staging-0badf00d";
    const fs::path busy = binaries() / ".talvorn-staging-11111111";
    write_file(stale / "files/ue4ss/UE4SS.dll", std::string(100000, 'x'));
    write_file(busy / "files/dwmapi.dll", "in use");
    const std::vector<fs::path> gone = {
        data / fmt::format("manifest.json.tmp{}-0", gone_pid),
        data / fmt::format("runtime_placement.json.tmp{}-3", gone_pid),
    };
    // The first name carries the id of this running process, the second has no id after .tmp, and
    // the third is a plain file whose name only resembles a staging folder. Cleanup has to tell
    // each of them from a real leftover.
    const std::vector<fs::path> kept = {
        data / fmt::format("manifest.json.tmp{}-7", ::getpid()),  // a write under way
        data / "manifest.json.tmpfile",                           // not one of ours
        binaries() / ".talvorn-stagingfile",
    };
    for (const auto& file : gone)
        write_file(file, "torn");
    for (const auto& file : kept)
        write_file(file, "keep");
    {
        // The lock marks the folder as in use until the end of this block. This same process holds
        // it, so the recovery must respect a lock even when its own process owns it.
        auto held = platform::FileLock::try_acquire(busy / "lock");
        ASSERT_TRUE(held);
        ASSERT_TRUE(recover_runtime_install(GameSearch{}));
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(busy / "files/dwmapi.dll"));
        for (const auto& file : gone)
            EXPECT_FALSE(fs::exists(file)) << file;
        for (const auto& file : kept)
            EXPECT_TRUE(fs::exists(file)) << file;
    }
    // Released, the folder is stale too; an install removes it before it begins.
    write_file(stale / "files/x", "x");
    server_.publish(manifest_text({listed("dwmapi.dll", loader)}),
                    make_zip({{"dwmapi.dll", loader}}));
    ASSERT_TRUE(install());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(busy));
    EXPECT_EQ(read_file(binaries() / "dwmapi.dll"), loader);
}

TEST(RuntimeInstallGame, MissingGameOrBinaries) {
    IsolatedEnv env;
    env.set("TALVORN_GAME_DIR", std::nullopt);
    RecordingApp app;
    auto none = install_modpack(&app, {}, {"http://127.0.0.1:9", ""}, GameSearch{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "Game not found. Install Halo Campaign Evolved (Steam or the Xbox app) first, or set "
              "its folder in Settings.");

    TempDir game;
    // The pak folder is enough for the game to be found, so this second refusal has to come from
    // the search for the binaries folder.
    fs::create_directories(game / pak_folder);
    env.set("TALVORN_GAME_DIR", game.path().string());
    auto no_binaries = install_modpack(&app, {}, {"http://127.0.0.1:9", ""}, GameSearch{});
    ASSERT_FALSE(no_binaries);
    EXPECT_EQ(no_binaries.error(),
              "Game binaries directory not found: " + (game / win64_binaries).string() +
                  ". Expected a Win64 (Steam) or WinGDK (Xbox app) folder under "
                  "Duvivorar\\Binaries. Launch the game once so the store finishes installing it, "
                  "then try again.");
    // Both refusals come before the first progress event, so a missing game is reported without
    // any sign of a download.
    EXPECT_TRUE(app.events().empty());
}

TEST(RuntimeUpdateCheck, ComparesVersionTexts) {
    struct Case {
        std::optional<std::string> installed;
        std::string served;
        bool update;
    };
    // Versions are compared as plain text and not by order: the older 1.1.9 counts as an update to
    // 1.2.0, and so does a single trailing space.
    const Case cases[] = {
        {std::nullopt, "1.2.0", true}, {"1.2.0", "1.2.0", false},   {"1.2.0", "1.1.9", true},
        {"1.2.0", "1.2.0 ", true},     {"1.2.0", "1.2.0-RC", true},
    };
    for (const auto& c : cases) {
        IsolatedEnv env;
        FakeReleaseServer server;
        if (c.installed) {
            ASSERT_TRUE(write_installed_manifest({*c.installed, "3.0.0", {}}));
        }
        server.publish_manifest(
            json::to_compact(ModpackManifest{c.served,
                                             "3.0.1",
                                             {{"a", std::string(64, '0'), 1, false},
                                              {"b", std::string(64, '1'), 2, true}}})
                .value());
        auto status = check_modpack_update({server.root(), ""});
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, (UpdateStatus{c.installed, c.served, "3.0.1", c.update, 2}));
        // An update check installs nothing and does not ask for the signature. Its answer is
        // information only, and an install verifies the manifest itself.
        EXPECT_EQ(server.requests_for("manifest.json.sig"), 0u);
    }
    // Without an installed version, the key stays in the JSON as null instead of being left out.
    UpdateStatus none{std::nullopt, "1.0", "3", true, 0};
    EXPECT_EQ(
        json::to_compact(none).value(),
        R"({"installed_version":null,"latest_version":"1.0","latest_ue4ss_version":"3","update_available":true,"file_count":0})");
}

TEST(RuntimeUpdateCheck, Failures) {
    IsolatedEnv env;
    FakeReleaseServer server;
    // The server has no manifest yet, so it answers 404, and the status has to reach the message.
    auto missing = check_modpack_update({server.root(), ""});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Manifest request returned 404 Not Found");

    server.publish_manifest("{\"version\":\"1\"}");
    auto unusable = check_modpack_update({server.root(), ""});
    ASSERT_FALSE(unusable);
    EXPECT_THAT(unusable.error(),
                ::testing::StartsWith("Cannot read the manifest: missing field `ue4ss_version`"));

    // Nothing is expected to listen on this port. Only the start of the message is compared, since
    // the rest depends on the reported connection error.
    auto unreachable = check_modpack_update({"http://127.0.0.1:1", ""});
    ASSERT_FALSE(unreachable);
    EXPECT_THAT(unreachable.error(), ::testing::StartsWith("Cannot reach the release server: "));
}

}  // namespace
}  // namespace talvorn::game
