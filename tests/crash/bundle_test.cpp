// The report bundle: its members, their scrubbing and order, report.json, and what a failed or
// partial build leaves on disk.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crash_fixture.hpp"
#include "dump_writer.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/crash/bundle.hpp"
#include "talvorn/crash/summary.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::crash::test {
namespace {

using minidump::test::DumpWriter;
using testing::write_file;

// The members of an archive file: names and bytes, in archive order.
std::vector<std::pair<std::string, std::string>> members_of(const fs::path& path) {
    // A failed read or a bad archive records a test failure and gives an empty list, so the result
    // is not dereferenced on error. Callers that index the list must first assert its size or its
    // names.
    auto bytes = files::read_bytes(path);
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    const std::vector<std::uint8_t> data(bytes->begin(), bytes->end());
    auto reader = zip::Reader::open(data);
    EXPECT_TRUE(reader) << reader.error();
    if (!reader) return {};
    std::vector<std::pair<std::string, std::string>> out;
    // Each step gives a result that holds an optional: an empty optional marks the end of the
    // archive, an error also stops the loop, and the members read before it are still returned.
    for (;;) {
        auto member = reader->next(zip::max_member_size);
        EXPECT_TRUE(member) << member.error();
        if (!member || !*member) break;
        // A member carries only its index and bytes, so its name comes from the entry table of the
        // reader.
        out.emplace_back(reader->entries()[(*member)->index].name,
                         std::string((*member)->bytes.begin(), (*member)->bytes.end()));
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& m) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : m)
        names.push_back(name);
    return names;
}

// Files in a folder other than the named ones (leftover temporaries).
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error code given, a folder that cannot be opened yields no entries instead of
    // throwing, so a missing folder and an empty one look alike here.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted by bytes to compare them with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A crash with values that the report must show, change or leave out. The message holds a Windows
// user name to scrub, while mode and seconds since start stay unset and must come out as null. The
// folder, the log flag and the status have no key in report.json.
Crash sample_crash(const std::string& id) {
    Crash crash;
    crash.id = id;
    crash.crashed_at = 1'650'000'123;
    crash.crash_type = "Crash";
    crash.error_message = "Fault in C:\\Users\\Ann\\g.dll";
    crash.build_version = "1.2.3";
    crash.map = "ring05";
    crash.role = "host";
    crash.fault = "Game.exe+0x1a2b (0xc0000005)";
    crash.signature = "0123456789abcdef";
    crash.dump_bytes = 77;
    crash.folder = "/somewhere";
    crash.log_saved = true;
    crash.status = CrashStatus::New;
    return crash;
}

// The paths are built from the base fixture, which is constructed first. They are names only: each
// test creates the crash folder or output folder it needs, or leaves it missing on purpose.
struct BundleFixture : CrashFixture {
    const std::string id = "UECC-bundle";
    fs::path folder = root(1) / id;
    fs::path output = reports() / id;
    fs::path bundle = output / ("crash-" + id + ".zip");
};

TEST(CrashBundle, MembersScrubbedAndInOrder) {
    BundleFixture f;
    // Both UserName elements must be emptied, not just the first. The LoginId opening tag has an
    // attribute and so is not matched: its text stays.
    write_file(f.folder / crash_context_file,
               "<UserName>ann</UserName><MachineId>M1</MachineId><X>C:\\Users\\Ann\\x</X>"
               "<UserName>ann2</UserName><LoginId a=\"1\">L</LoginId>");
    DumpWriter w(2);
    // The exception address is 0x1a2b past 0x1'4000'0000, the start given for Game.exe below,
    // which agrees with the fault text of the sample crash.
    w.exception(0, 0xC0000005, 0x1'4000'1a2b);
    w.module_list(1, {{0x1'4000'0000, 0x10'0000, u"C:\\Users\\Ann\\Game\\Game.exe"}});
    const std::string dump(w.bytes().begin(), w.bytes().end());
    write_file(f.folder / minidump_file, dump);
    // The log is taken from the output folder, not from the crash folder. Its 0xff byte is not
    // valid UTF-8 and must become U+FFFD, the bytes ef bf bd.
    write_file(f.output / kept_log_file, std::string("log /home/ann/x \xff end"));
    // Written out of order to show that the bundle sorts by bytes: A, then a, then b. The two
    // files after them differ in the case of the prefix or the extension and must not be picked
    // up.
    write_file(f.folder / "Breadcrumbs_b.txt", "b C:\\Users\\Ann\\kept");
    write_file(f.folder / "Breadcrumbs_A.txt", "A");
    write_file(f.folder / "Breadcrumbs_a.txt", "a");
    write_file(f.folder / "breadcrumbs.txt", "no");
    write_file(f.folder / "Breadcrumbs_x.TXT", "no");

    auto built = build_crash_bundle(sample_crash(f.id), f.folder, f.output);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, f.bundle);
    const auto members = members_of(f.bundle);
    // The order is fixed: context, slimmed dump, log, sorted breadcrumbs, and the report last.
    EXPECT_EQ(names_of(members),
              (std::vector<std::string>{crash_context_file, "UEMinidump-slim.dmp", "UE4SS.log",
                                        "Breadcrumbs_A.txt", "Breadcrumbs_a.txt",
                                        "Breadcrumbs_b.txt", "report.json"}));
    // Fatal on a mismatch, since the lines below index up to members[6].
    ASSERT_EQ(members.size(), 7u);
    EXPECT_EQ(members[0].second,
              "<UserName></UserName><MachineId></MachineId><X>C:\\Users\\<user>\\x</X>"
              "<UserName></UserName><LoginId a=\"1\">L</LoginId>");
    // The slimmed dump keeps its length; the module path's user name is padded out.
    EXPECT_EQ(members[1].second.size(), dump.size());
    // Ann has three letters and becomes three underscores, so the UTF-16 string keeps its length
    // and nothing after it in the dump moves.
    const auto padded = minidump::test::utf16le(u"C:\\Users\\___\\Game\\Game.exe");
    EXPECT_NE(members[1].second.find(std::string(padded.begin(), padded.end())), std::string::npos);
    EXPECT_EQ(members[2].second, "log /home/<user>/x \xef\xbf\xbd end");
    EXPECT_EQ(members[5].second, "b C:\\Users\\Ann\\kept");  // breadcrumbs are not scrubbed

    const std::string& report = members[6].second;
    EXPECT_NE(report.back(), '\n');
    EXPECT_NE(report.find("\n  \"build_version\": \"1.2.3\""), std::string::npos);
    const auto value = nlohmann::json::parse(report);
    // The parsed object keeps its keys sorted, so this checks which keys exist, not their order in
    // the text.
    std::vector<std::string> keys;
    for (const auto& item : value.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "build_version", "crash_id", "crash_type", "crashed_at", "dump_bytes",
                        "error_message", "fault", "files", "installed", "launcher_version", "map",
                        "mode", "mods_txt", "role", "seconds_since_start", "signature"}));
    EXPECT_EQ(value["crash_id"], f.id);
    EXPECT_EQ(value["crashed_at"], "2022-04-15T05:22:03Z");
    EXPECT_EQ(value["error_message"], "Fault in C:\\Users\\<user>\\g.dll");
    // A value that is not known keeps its key and is written as null.
    EXPECT_TRUE(value["mode"].is_null());
    EXPECT_TRUE(value["seconds_since_start"].is_null());
    EXPECT_TRUE(value["mods_txt"].is_null());  // no game installed
    EXPECT_TRUE(value["installed"].contains("hub_mods"));
    EXPECT_TRUE(value["installed"].contains("code_mods"));
    auto listed = names_of(members);
    listed.pop_back();  // report.json does not list itself
    EXPECT_EQ(value["files"], nlohmann::json(listed));
    // Only the kept log and the bundle may remain, so a temporary left by the build would show up
    // here.
    EXPECT_EQ(entries_of(f.output), (std::vector<std::string>{"UE4SS.log", f.bundle.filename()}));
}

// Links named like real sources must add nothing to the bundle, and the file list is then an empty
// array, not null.
TEST(CrashBundle, OnlyTheReportWithoutSourcesAndLinksAreNotFollowed) {
    BundleFixture f;
    fs::create_directories(f.folder);
    write_file(f.dir / "outside.txt", "secret");
    fs::create_symlink(f.dir / "outside.txt", f.folder / crash_context_file);
    fs::create_symlink(f.dir / "outside.txt", f.folder / "Breadcrumbs_1.txt");
    auto built = build_crash_bundle(sample_crash(f.id), f.folder, f.output);
    ASSERT_TRUE(built) << built.error();
    const auto members = members_of(f.bundle);
    ASSERT_EQ(names_of(members), std::vector<std::string>{"report.json"});
    EXPECT_EQ(nlohmann::json::parse(members[0].second)["files"], nlohmann::json::array());
}

TEST(CrashBundle, UnreadableDumpIsLeftOutWithAMessage) {
    BundleFixture f;
    write_file(f.folder / minidump_file, "not a dump at all: no header, no streams, nothing");
    ::testing::internal::CaptureStderr();
    auto built = build_crash_bundle(sample_crash(f.id), f.folder, f.output);
    // Capturing ends before the first assertion, which could otherwise return from the test with
    // standard error still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(err, "crash reports: " + (f.folder / minidump_file).string() +
                       " unreadable: not a minidump\n");
    EXPECT_EQ(names_of(members_of(f.bundle)), std::vector<std::string>{"report.json"});
}

TEST(CrashBundle, FailuresLeaveNoPartialBundle) {
    BundleFixture f;
    // The output folder cannot be made: a file stands where its parent should be.
    write_file(f.reports(), "in the way");
    auto blocked = build_crash_bundle(sample_crash(f.id), f.folder, f.output);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
    fs::remove(f.reports());

    // The id becomes part of the bundle's file name, so one with a path separator is refused, and
    // the message quotes it.
    EXPECT_EQ(build_crash_bundle(sample_crash("../x"), f.folder, f.output).error(),
              "\"../x\" is not a crash");

    // An earlier bundle survives a rebuild that fails part way through a large dump.
    write_file(f.bundle, "earlier bundle");
    // 2 << 20 is 2,097,152 bytes, eight times the 256 KiB limit set below, so the archive cannot
    // fit even with small savings.
    std::vector<std::uint8_t> noise(2 << 20);
    // A fixed seed makes the noise the same on every run. It must not be zero, because shifts and
    // exclusive-ors would keep a zero state at zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& byte : noise) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        byte = std::uint8_t(state >> 32);
    }
    DumpWriter w(2);
    w.module_list(0, {{0x1000, 0x10, u"a.dll"}});
    w.stream(1, 7, noise);  // system information: kept as it is, and it does not compress
    // Written by the parent, which has no size limit; the limit holds only in the child.
    write_file(f.folder / minidump_file, std::string(w.bytes().begin(), w.bytes().end()));
    // Assertions failing in the child would not reach the parent's results, so the child reports
    // through its exit code and sends the error text over standard error.
    const auto child = run_with_file_size_limit(256 << 10, [&] {
        auto built = build_crash_bundle(sample_crash(f.id), f.folder, f.output);
        if (built) return 1;
        std::fputs(built.error().c_str(), stderr);
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err.rfind("Building the crash report: ", 0), 0u) << child.err;
    // Neither a temporary nor a half-written archive may stay beside the earlier bundle, whose
    // bytes are compared next.
    EXPECT_EQ(entries_of(f.output), std::vector<std::string>{f.bundle.filename()});
    EXPECT_EQ(files::read_bytes(f.bundle).value(), "earlier bundle");
}

TEST(CrashBundle, IdentifierElementsAndTimes) {
    struct Case {
        std::string in, out;
    };
    // An element is emptied only when its plain opening tag is followed by its closing tag. An
    // unclosed element, or a closing tag that comes first, leaves the text unchanged.
    const Case cases[] = {
        {"<UserName>a</UserName>x<UserName>b</UserName>",
         "<UserName></UserName>x<UserName></UserName>"},
        {"<UserName>a</UserName><UserName>unclosed", "<UserName></UserName><UserName>unclosed"},
        {"</UserName><UserName>a", "</UserName><UserName>a"},
        {"<UserName x=\"1\">a</UserName>", "<UserName x=\"1\">a</UserName>"},
        {"<EpicAccountId>e</EpicAccountId><LoginId>l</LoginId>",
         "<EpicAccountId></EpicAccountId><LoginId></LoginId>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(empty_identifier_elements(c.in), c.out) << c.in;

    // The times cover the epoch, the last second of its day (86,399), the leap day of 2000, and
    // 2100, whose 4,102,444,800 seconds exceed the signed 32-bit maximum of 2,147,483,647.
    EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp(86'399), "1970-01-01T23:59:59Z");
    EXPECT_EQ(utc_timestamp(951'782'400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(utc_timestamp(4'102'444'800), "2100-01-01T00:00:00Z");
}

}  // namespace
}  // namespace talvorn::crash::test
