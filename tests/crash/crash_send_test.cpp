// Sending a crash's report and its dump to a fake hub.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "crash_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/crash/crash_upload.hpp"
#include "talvorn/hub/hub_auth.hpp"
#include "talvorn/platform/key_store.hpp"

namespace talvorn::crash {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using ::testing::StartsWith;
using testing::text_reply;

namespace fs = std::filesystem;

// The one id behind the folder name, the record's key, the bundle's file name and the expected
// error texts.
const std::string crash_id = "UECC-Windows-5D1A_0001";

Reply json_reply(int status, std::string body) {
    return text_reply(status, std::move(body), "application/json");
}

// Runs crash_send and crash_send_dump against a local fake hub. A test signs in, puts one crash on
// disk with game_crash() or stored_crash_with_bundle(), sets the hub's replies, sends, and then
// checks three things: the requests the hub saw, the stored record, and the files left under
// reports().
struct SendFixture : test::CrashFixture {
    FakeHttpServer hub;
    // Shared by sign_in() and the send calls, so the key saved by the one is what the others find.
    std::shared_ptr<platform::MemoryKeyStore> key_store =
        std::make_shared<platform::MemoryKeyStore>("the Secret Service");

    // Clears the session bus address so that the tests rely on the in-memory key store. The hub's
    // base address ends in /api/v1, and relative upload tickets are resolved below it:
    // "/uploads/b2" is requested as /api/v1/uploads/b2.
    SendFixture() {
        env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        env.set("TALVORN_HUB_URL", hub.url("/api/v1"));
    }

    hub::KeyStores stores() const { return hub::KeyStores{key_store, nullptr}; }

    // Tests that leave this out exercise the signed-out path.
    void sign_in() {
        hub::StoredAuth auth{"k3y",
                             hub::HubUser{"u1", "ada", std::nullopt, std::nullopt, "player"}};
        ASSERT_TRUE(hub::save_stored_auth(auth, stores()));
    }

    // The game's crash folder with a readable context and a stand-in dump, and its record.
    fs::path game_crash(const std::string& dump = "MDMP-full-dump-bytes") {
        const fs::path folder =
            crash(crash_id, std::int64_t(now - 100),
                  test::context_xml("<CrashType>Crash</CrashType><BuildVersion>1.2</BuildVersion>"
                                    "<ErrorMessage>boom</ErrorMessage>"));
        testing::write_file(folder / "UEMinidump.dmp", dump);
        record(test::record_of(CrashStatus::New));
        return folder;
    }

    // A crash whose game folder has gone: its stored summary and a bundle of known bytes.
    void stored_crash_with_bundle(const std::string& bundle) {
        Crash summary;
        summary.id = crash_id;
        summary.crashed_at = now - 100;
        summary.crash_type = "Crash";
        summary.error_message = "boom";
        summary.build_version = "1.2";
        summary.fault = "game.exe+0x10 (0xc0000005)";
        summary.signature = "0123456789abcdef";
        // No dump of this size exists on disk. When the number turns up in a request, it was taken
        // from the stored summary.
        summary.dump_bytes = 123456;
        Record entry = test::record_of(CrashStatus::New);
        entry.summary = summary;
        record(entry);
        testing::write_file(bundle_path(), bundle);
    }

    // Overwrites the whole state with this one crash. A test that calls it after game_crash()
    // replaces the New record made there.
    void record(const Record& entry) {
        State state;
        state.since = now - 1000;
        state.crashes[crash_id] = entry;
        ASSERT_TRUE(save_crash_state(state));
    }

    Record stored_record() const {
        auto state = load_crash_state();
        // Throws when the record is missing, so a test fails here and does not go on comparing an
        // empty record.
        if (!state || !state->crashes.count(crash_id)) throw std::runtime_error("no record");
        return state->crashes.at(crash_id);
    }

    // Spelled out by hand, not asked of the code under test, so a change of the stored layout
    // shows up as a failure.
    fs::path bundle_path() const { return reports() / crash_id / ("crash-" + crash_id + ".zip"); }
    // The archive that exists while a dump is being sent. The tests expect it gone afterwards, on
    // success and on failure.
    fs::path dump_zip() const { return reports() / crash_id / dump_zip_file; }

    tl::expected<CrashSendResult, std::string> send() {
        return crash_send(crash_id, {local}, stores());
    }
    tl::expected<void, std::string> send_dump() {
        return crash_send_dump(crash_id, {local}, stores());
    }
};

// The hub wants the dump but gives no ticket for it, so dump_requested stays false and nothing is
// kept for a later upload. Without a bundle ticket either, the description is the single request.
TEST(CrashSend, ReportWithoutTicketsIsPostedAndMarksTheCrashSent) {
    SendFixture f;
    f.sign_in();
    f.game_crash();
    f.hub.route("POST", "/api/v1/crashes", json_reply(201, R"({"id":"rep-1","wants_dump":true})"));

    auto result = f.send();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (CrashSendResult{"rep-1", false, 20}));
    EXPECT_EQ(json::to_compact_lossy(*result),
              R"({"report_id":"rep-1","dump_requested":false,"dump_bytes":20})");

    const auto requests = f.hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& post = requests[0];
    EXPECT_EQ(post.header("authorization"), "Bearer k3y");
    EXPECT_EQ(post.header("content-type"), "application/json");
    // Compact, with the keys in ascending byte order.
    const auto body = nlohmann::ordered_json::parse(post.body);
    std::vector<std::string> keys;
    for (const auto& item : body.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"build_version", "bundle_bytes", "bundle_sha256",
                                              "crash_id", "crash_type", "crashed_at", "dump_bytes",
                                              "error_message", "fault", "launcher_version", "map",
                                              "mode", "role", "seconds_since_start", "signature"}));
    // dump() without arguments writes no spaces or line breaks, so equality shows that the body
    // was compact.
    EXPECT_EQ(post.body, body.dump());
    EXPECT_EQ(body["crash_id"], crash_id);
    EXPECT_GT(body["bundle_bytes"].get<std::uint64_t>(), 0u);
    // A SHA-256 is 32 bytes, hence 64 hex digits. The value itself cannot be compared here because
    // the bundle is not uploaded in this test.
    EXPECT_EQ(body["bundle_sha256"].get<std::string>().size(), 64u);

    const Record entry = f.stored_record();
    EXPECT_EQ(entry.status, CrashStatus::Sent);
    EXPECT_EQ(entry.report_id, "rep-1");
    EXPECT_EQ(entry.dump_requested, std::nullopt);
    // The local bundle is removed once the report is accepted, even though the hub did not ask for
    // it.
    EXPECT_FALSE(fs::exists(f.bundle_path()));
}

TEST(CrashSend, BundleAndDumpGoToTheirTicketsAndTheDumpIsSentWhole) {
    SendFixture f;
    f.sign_in();
    // 307,200 bytes of varying content, so a lost, repeated or shifted piece would show in the
    // final comparison. Byte 1, for example, is 7919 >> 3 = 989, cut to eight bits: 221.
    std::string dump(300 * 1024, '\0');
    for (std::size_t i = 0; i < dump.size(); ++i)
        dump[i] = char((i * 7919) >> 3);
    f.game_crash(dump);
    // The bundle ticket names no method and must fall back to PUT. The dump ticket says "post" in
    // lower case and must still go out as POST.
    f.hub.route("POST", "/api/v1/crashes",
                json_reply(201, R"({"id":"rep-2","bundle_upload":{"url":"/uploads/b2"},)"
                                R"("wants_dump":true,"dump_upload":{"method":"post",)"
                                R"("url":"/uploads/d2","max_bytes":10000000}})"));
    f.hub.route("PUT", "/api/v1/uploads/b2", text_reply(200, ""));
    f.hub.route("POST", "/api/v1/uploads/d2", text_reply(204, ""));

    auto result = f.send();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (CrashSendResult{"rep-2", true, dump.size()}));
    // The description comes first and the bundle second, since the ticket for the bundle arrives
    // in the answer to the description.
    auto requests = f.hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto description = nlohmann::json::parse(requests[0].body);
    const RecordedRequest& bundle = requests[1];
    EXPECT_EQ(bundle.method, "PUT");
    EXPECT_EQ(bundle.header("authorization"), "Bearer k3y");
    EXPECT_EQ(bundle.header("content-type"), "application/zip");
    // Size and hash were announced before the upload, so the bundle may not change between the two
    // requests.
    EXPECT_EQ(description["bundle_bytes"], bundle.body.size());
    EXPECT_EQ(description["bundle_sha256"], sha256_hex(bundle.body));
    // The ticket is stored as the hub wrote it, with the method still in lower case. It is put
    // into upper case for the request alone.
    const Upload ticket{"post", "/uploads/d2", 10000000};
    EXPECT_EQ(f.stored_record().dump_requested, ticket);
    EXPECT_FALSE(fs::exists(f.bundle_path()));

    // Sending the dump is a separate call that works from the stored ticket. It makes one request,
    // the upload, and does not post the crash again.
    auto sent = f.send_dump();
    ASSERT_TRUE(sent) << sent.error();
    // The reassignment can invalidate `bundle`, which refers into the old list, so it must not be
    // used from here on.
    requests = f.hub.requests();
    ASSERT_EQ(requests.size(), 3u);
    const RecordedRequest& upload = requests[2];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.header("authorization"), "Bearer k3y");
    EXPECT_EQ(upload.header("content-type"), "application/zip");
    EXPECT_EQ(upload.header("content-length"), std::to_string(upload.body.size()));
    // The span is a view of the recorded body, so `requests` must stay unchanged while the archive
    // is read.
    auto archive = zip::Reader::open(
        std::span(reinterpret_cast<const std::uint8_t*>(upload.body.data()), upload.body.size()));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->entries().size(), 1u);
    EXPECT_EQ(archive->entries()[0].name, "UEMinidump.dmp");
    // Method 8 is deflate in the ZIP format.
    EXPECT_EQ(archive->entries()[0].method, 8);
    // The argument, 1,048,576, is above the dump's 307,200 bytes. The outer check covers a read
    // error, the inner one the end of the archive.
    auto member = archive->next(1 << 20);
    ASSERT_TRUE(member && *member);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 300 KiB of binary data.
    EXPECT_TRUE(std::string((*member)->bytes.begin(), (*member)->bytes.end()) == dump);

    const Record entry = f.stored_record();
    // A used ticket is cleared and dump_sent takes its place, while the report id stays.
    EXPECT_EQ(entry.dump_requested, std::nullopt);
    EXPECT_TRUE(entry.dump_sent);
    EXPECT_EQ(entry.report_id, "rep-2");
    EXPECT_FALSE(fs::exists(f.dump_zip()));
}

// A crash whose game folder is gone is sent from its stored summary and bundle, whose exact
// length the ticket's limit is compared with.
TEST(CrashSend, StoredBundleWithinTheTicketsLimitUploadsOneByteOverRefuses) {
    const std::string bundle = "PK\x03\x04 a stored bundle";
    // The bundle is 20 bytes long, so the limits tried are 20, which is accepted, and 19, which is
    // refused.
    for (const std::uint64_t limit : {bundle.size(), bundle.size() - 1}) {
        SendFixture f;
        f.sign_in();
        f.stored_crash_with_bundle(bundle);
        f.hub.route("POST", "/api/v1/crashes",
                    json_reply(201, R"({"id":"rep-3","bundle_upload":{"url":"/uploads/b3",)"
                                    R"("max_bytes":)" +
                                        std::to_string(limit) + "}}"));
        f.hub.route("PUT", "/api/v1/uploads/b3", text_reply(200, ""));

        auto result = f.send();
        const auto requests = f.hub.requests();
        ASSERT_FALSE(requests.empty());
        const auto description = nlohmann::json::parse(requests[0].body);
        // The stored file is described as it stands. A bundle built afresh would differ in length
        // and hash.
        EXPECT_EQ(description["bundle_bytes"], bundle.size());
        EXPECT_EQ(description["bundle_sha256"], sha256_hex(bundle));
        EXPECT_EQ(description["dump_bytes"], 123456);
        if (limit == bundle.size()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, (CrashSendResult{"rep-3", false, 123456}));
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].body, bundle);
            EXPECT_EQ(f.stored_record().status, CrashStatus::Sent);
            EXPECT_FALSE(fs::exists(f.bundle_path()));
        } else {
            // The limit is known only from the hub's answer, so the description has already been
            // posted. The refusal comes before the upload, which leaves one request.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                      fmt::format("The report is {} bytes, more than the hub takes ({})",
                                  bundle.size(), limit));
            EXPECT_EQ(requests.size(), 1u);
            // The crash stays New and its bundle stays in place, so the report can be sent again
            // later.
            EXPECT_EQ(f.stored_record().status, CrashStatus::New);
            EXPECT_EQ(testing::read_file(f.bundle_path()), bundle);
        }
    }
}

// Each case starts from a stored crash that would be sent successfully, then spoils one thing. The
// request count tells where it stopped: 0 before any contact, 1 after the description, 2 after the
// upload of the bundle.
TEST(CrashSend, FailuresLeaveTheRecordAndTheBundleAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(SendFixture&)> setup;
        std::string error;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"not signed in", [](SendFixture&) {}, signed_out_text, 0},
        {"the hub refuses the key",
         [](SendFixture& f) {
             f.sign_in();
             f.hub.route("POST", "/api/v1/crashes", json_reply(401, R"({"error":"expired"})"));
         },
         signed_out_text, 1},
        {"an error page",
         [](SendFixture& f) {
             f.sign_in();
             f.hub.route("POST", "/api/v1/crashes",
                         text_reply(502, "<html>Bad gateway</html>", "text/html"));
         },
         "The hub refused the crash report (502 Bad Gateway)", 1},
        {"an answer without a readable dump flag",
         [](SendFixture& f) {
             f.sign_in();
             // The position is that of the last letter of null: the value fills columns 24 to 27
             // of the answer.
             f.hub.route("POST", "/api/v1/crashes",
                         json_reply(201, R"({"id":"r","wants_dump":null})"));
         },
         "The hub's answer: invalid type: null, expected a boolean at line 1 column 27", 1},
        {"a ticket to a plain-http address",
         [](SendFixture& f) {
             f.sign_in();
             // The ticket names a full plain-http address, not a path on the hub. It is refused
             // without being contacted, so the count stays at 1.
             f.hub.route(
                 "POST", "/api/v1/crashes",
                 json_reply(201, R"({"id":"r","bundle_upload":{"url":"http://x.example/b"}})"));
         },
         R"(The hub asked for an upload to "http://x.example/b")", 1},
        {"the bundle upload is refused",
         [](SendFixture& f) {
             f.sign_in();
             f.hub.route("POST", "/api/v1/crashes",
                         json_reply(201, R"({"id":"r","bundle_upload":{"url":"/u/1"}})"));
             // The text after the colon in the expected error is taken from the nested
             // error.message of this reply.
             f.hub.route("PUT", "/api/v1/u/1",
                         json_reply(403, R"({"error":{"message":"ticket used"}})"));
         },
         "The hub refused the crash report's files (403 Forbidden): ticket used", 2},
        {"the record went away meanwhile",
         [](SendFixture& f) {
             f.sign_in();
             // The handler runs while the send waits for its answer and empties the state under
             // it. The send must look the record up again afterwards and report it missing, not
             // write the old one back.
             f.hub.route("POST", "/api/v1/crashes", [](const RecordedRequest&) {
                 State empty;
                 empty.since = 1;
                 EXPECT_TRUE(save_crash_state(empty));
                 return json_reply(201, R"({"id":"r"})");
             });
         },
         "No crash " + crash_id + " on record", 1},
        {"a bundle that is a link",
         [](SendFixture& f) {
             f.sign_in();
             testing::write_file(f.dir / "elsewhere.zip", "PK");
             // The real bundle has to go first, because create_symlink fails when the path is
             // taken. Opening the bundle must not follow the link, which gives ELOOP, error 40 on
             // Linux, before any request is made.
             fs::remove(f.bundle_path());
             fs::create_symlink(f.dir / "elsewhere.zip", f.bundle_path());
         },
         "Too many levels of symbolic links (os error 40)", 0},
    };
    const std::string bundle = "PK\x03\x04 a stored bundle";
    for (const auto& c : cases) {
        SendFixture f;
        f.stored_crash_with_bundle(bundle);
        // A default answer that accepts the report. A case that sets the same route in its setup
        // replaces it.
        f.hub.route("POST", "/api/v1/crashes", json_reply(201, R"({"id":"r"})"));
        c.setup(f);
        // Taken after the setup, so that changes the case makes itself do not count as changes
        // made by the send.
        const auto before = load_crash_state();
        auto result = f.send();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(f.hub.requests().size(), c.requests) << c.name;
        // Reading through the link would give the contents of the other file, so the comparison
        // makes no sense for that case.
        if (fs::is_symlink(f.bundle_path())) continue;
        EXPECT_EQ(testing::read_file(f.bundle_path()), bundle) << c.name;
        const auto after = load_crash_state();
        // False in the case whose handler empties the state, where there is no record left to
        // compare.
        if (after && after->crashes.count(crash_id)) {
            EXPECT_EQ(after->crashes.at(crash_id), before->crashes.at(crash_id)) << c.name;
        }
    }
}

TEST(CrashSend, PlainHttpHubElsewhereGetsNothing) {
    SendFixture f;
    f.sign_in();
    f.stored_crash_with_bundle("PK");
    // Replaces the fixture's address with a plain-http one on another host. The key would travel
    // unencrypted there, so the send has to stop before it connects, and the crash stays as it
    // was.
    f.env.set("TALVORN_HUB_URL", "http://hub.example.invalid/api/v1");
    auto result = f.send();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(),
                StartsWith("Cannot reach the hub: refusing to send a bearer token"));
    EXPECT_EQ(f.stored_record().status, CrashStatus::New);
    EXPECT_EQ(testing::read_file(f.bundle_path()), "PK");
}

TEST(CrashSend, UnknownOrInvalidCrashes) {
    SendFixture f;
    f.sign_in();
    // Nothing is on record and no folder exists, which is reported as a folder that has gone.
    auto gone = f.send();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "The crash folder " + crash_id + " is gone");
    // The id becomes part of file paths, and "../" would lead out of the reports folder. It is
    // rejected as an id, with a different error from that of a missing crash.
    auto invalid = crash_send("../UECC-x", {f.local}, f.stores());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), R"("../UECC-x" is not a crash)");
    EXPECT_TRUE(f.hub.requests().empty());
}

TEST(CrashSendDump, NeedsTheFolderThenTheTicket) {
    const Upload ticket{"PUT", "/uploads/d", std::nullopt};
    {
        SendFixture f;
        f.sign_in();
        // Signed in and with a ticket on record, so the missing game folder is the one obstacle. A
        // stored summary or bundle cannot stand in for the dump itself.
        Record entry = test::record_of(CrashStatus::Sent);
        entry.dump_requested = ticket;
        f.record(entry);
        auto result = f.send_dump();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "The crash folder " + crash_id + " is gone");
    }
    {
        SendFixture f;
        f.sign_in();
        f.game_crash();
        auto result = f.send_dump();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "The hub has not asked for this crash's dump");
    }
    {
        SendFixture f;
        // There is neither a sign-in nor a ticket here, and the error names the sign-in, so that
        // check comes before the one for the ticket.
        f.game_crash();
        auto result = f.send_dump();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), signed_out_text);
    }
}

// A failed dump upload must be repeatable: the record keeps its ticket, and no partial archive
// stays behind.
TEST(CrashSendDump, FailedUploadKeepsTheTicketAndLeavesNoArchive) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> max_bytes;
        std::function<void(SendFixture&, const fs::path& folder)> setup;
        // Left empty when the text contains the zipped size, which depends on the compressor. Such
        // a case is matched by pattern further down.
        std::string error;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"refused", std::nullopt,
         [](SendFixture& f, const fs::path&) {
             // Here the hub's message stands at the top level of the reply, not inside an error
             // object, and still has to reach the user.
             f.hub.route("PUT", "/api/v1/uploads/d",
                         json_reply(500, R"({"message":"storage down"})"));
         },
         "The hub refused the crash dump (500 Internal Server Error): storage down", 1},
        {"too large", 10, [](SendFixture&, const fs::path&) {}, "", 0},
        {"the dump is a link", std::nullopt,
         [](SendFixture& f, const fs::path& folder) {
             // Following the link would send the contents of an unrelated file to the hub, so the
             // dump is refused with no request made.
             testing::write_file(f.dir / "secret", "not a dump");
             fs::remove(folder / "UEMinidump.dmp");
             fs::create_symlink(f.dir / "secret", folder / "UEMinidump.dmp");
         },
         "The dump: Too many levels of symbolic links (os error 40)", 0},
        {"the dump is missing", std::nullopt,
         [](SendFixture&, const fs::path& folder) { fs::remove(folder / "UEMinidump.dmp"); },
         "The dump: No such file or directory (os error 2)", 0},
    };
    for (const auto& c : cases) {
        SendFixture f;
        f.sign_in();
        const fs::path folder = f.game_crash();
        Record entry = test::record_of(CrashStatus::Sent);
        entry.dump_requested = Upload{"PUT", "/uploads/d", c.max_bytes};
        f.record(entry);
        // Runs last because the cases alter the dump that game_crash() has just written.
        c.setup(f, folder);
        auto result = f.send_dump();
        ASSERT_FALSE(result) << c.name;
        if (c.error.empty()) {
            EXPECT_THAT(result.error(), ::testing::MatchesRegex(
                                            "The dump is [0-9]+ bytes zipped, more than the hub "
                                            "takes \\(10\\)"));
        } else {
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
        EXPECT_EQ(f.hub.requests().size(), c.requests) << c.name;
        // The comparison covers the whole record, so the ticket, the status and dump_sent must all
        // be unchanged.
        EXPECT_EQ(f.stored_record(), entry) << c.name;
        EXPECT_FALSE(fs::exists(f.dump_zip())) << c.name;
        // Goes further than the check for the archive: no temporary file of another name may
        // remain either. is_empty throws if the folder does not exist, so the folder itself has to
        // be there.
        EXPECT_TRUE(fs::is_empty(f.reports() / crash_id)) << c.name;
    }
}

}  // namespace
}  // namespace talvorn::crash
