/*
 * Checks how a crash folder on disk becomes one summary. The first tests take the steps by
 * themselves: fields from a film file's name, the tidied message, the fault text with its
 * signature, and the module around an exception address. The folder tests start from
 * SummaryFolder, which writes a context, a film file and a minidump, and they replace or remove
 * single files to see what the fields fall back to. The last test covers the removal of user names
 * from paths, an effect that the tidied messages show too.
 */
#include "talvorn/crash/summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash_fixture.hpp"
#include "dump_writer.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::crash {
namespace {

namespace fs = std::filesystem;
using minidump::test::DumpWriter;
using test::context_xml;
using test::CrashFixture;
using test::ticks_of;
using testing::write_file;

// Underscores split the name: the first piece is the mode, the second the map in lower case. An
// empty piece counts as absent for these two, while an empty role is kept: "a__dist-" has no map
// but the role "".
TEST(CrashSummary, FilmFileNames) {
    using S = std::optional<std::string>;
    struct Case {
        std::string name;
        FilmFields fields;
    };
    // A first piece that begins with lower-case megalo becomes multiplayer; megal and Megalo stay
    // as they are. The role is looked for apart from the mode, so dist-solo is the mode and also
    // gives the role solo.
    const Case cases[] = {
        {"megalo_Ring05_dist-host.film-unreal", {"multiplayer", "ring05", "host"}},
        {"megaloX_M_dist-client_extra.film-unreal", {"multiplayer", "m", "client"}},
        {"megal_M.film-unreal", {"megal", "m", S{}}},
        {"campaign_M10.film-unreal", {"campaign", "m10", S{}}},
        {"Megalo_x.film-unreal", {"Megalo", "x", S{}}},
        {".film-unreal", {S{}, S{}, S{}}},
        {"a__dist-.film-unreal", {"a", S{}, ""}},
        {"dist-solo.film-unreal", {"dist-solo", S{}, "solo"}},
        {"_M_dist-a_dist-b.film-unreal", {S{}, "m", "a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(film_fields(c.name), c.fields) << c.name;
}

TEST(CrashSummary, MessageNormalisation) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A lower-case 0x needs at least one hex digit behind it to be masked, and the digits are
    // taken greedily. In 0x0x1 the match is 0x0, which leaves x1 behind; in 00xFFz it is 0xFF,
    // between a plain 0 and z. Runs of white space shrink to one space and vanish at the ends.
    const Case cases[] = {
        {"Access violation at 0x1F2E  in C:\\Users\\Bob\\x.dll",
         "Access violation at 0x? in C:\\Users\\<user>\\x.dll"},
        {"0X12 0x 0xg 0x0x1 00xFFz", "0X12 0x 0xg 0x?x1 00x?z"},
        {" \t\n\u3000 ", ""},
        {"\n line one\r\n\tline two ", "line one line two"},
        {std::string(400, 'a'), std::string(300, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_message(c.in), c.out) << c.in;
    // The letter é takes two bytes in UTF-8, so a limit counted in bytes would stop after 150 of
    // them.
    std::string accents;
    for (int i = 0; i < 400; ++i)
        accents += "\xc3\xa9";
    EXPECT_EQ(normalize_message(accents), accents.substr(0, 600));  // 300 characters
}

TEST(CrashSummary, FaultAndSignature) {
    const FaultingModule game{"Game.exe", 0x1a2b, 0xC0000005};
    const FaultingModule kernel{"KernelBase.dll", 0x10, 0xE06D7363};
    struct Case {
        std::string type;
        std::string message;
        std::optional<FaultingModule> module;
        std::string fault;
    };
    // The module gives the fault for the exact type "Crash", otherwise the message does. The
    // KernelBase.dll module gives way to a message even then. An empty message brings the module
    // back for both "Crash" and "Assert", and "unknown" is left when both are missing.
    const Case cases[] = {
        {"Crash", "msg", game, "Game.exe+0x1a2b (0xc0000005)"},
        {"Crash", "msg", kernel, "msg"},
        {"Crash", "", kernel, "KernelBase.dll+0x10 (0xe06d7363)"},
        {"Assert", "msg", game, "msg"},
        {"Assert", "", game, "Game.exe+0x1a2b (0xc0000005)"},
        {"crash", "msg", game, "msg"},
        {"Crash", "msg", std::nullopt, "msg"},
        {"Crash", "", std::nullopt, "unknown"},
        {"Crash", "", FaultingModule{"a.dll", 0, 5}, "a.dll+0x0 (0x00000005)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_text(c.type, c.message, c.module), c.fault) << c.type << "/" << c.message;

    // Pinned as a literal: a signature computed by the same function on both sides would not
    // notice a changed algorithm.
    EXPECT_EQ(crash_signature("1.0.0", "Crash", "unknown"), "b23d56cfb5642c80");
}

TEST(CrashSummary, TheModuleHoldingTheExceptionAddress) {
    minidump::MinidumpInfo dump;
    EXPECT_FALSE(faulting_module(dump));
    // The first two ranges overlap, so the order of the list decides. The last one runs past the
    // end of the address space: base plus size wraps round to 0xFFFFFEFF, and a test against that
    // end would miss it. Subtracting first works, as the highest address less the base is 0xFF,
    // below the size.
    dump.modules = {{"C:\\Game\\Binaries\\Game.exe", 0x1000, 0x100, 0},
                    {"/usr/lib/libshadow.so", 0x1000, 0x1000, 0},
                    {"plain.dll", 0x3000, 0x10, 0},
                    {"", 0xFFFF'FFFF'FFFF'FF00, 0xFFFF'FFFF, 0}};
    struct Case {
        std::uint64_t address;
        std::optional<FaultingModule> module;
    };
    // The end of a range is exclusive: base 0x3000 with size 0x10 holds 0x300F but not 0x3010.
    // Names lose their folders with either kind of slash.
    const Case cases[] = {
        {0x1000, FaultingModule{"Game.exe", 0, 7}},
        {0x10FF, FaultingModule{"Game.exe", 0xFF, 7}},
        {0x1100, FaultingModule{"libshadow.so", 0x100, 7}},  // past the first, inside the second
        {0x300F, FaultingModule{"plain.dll", 0xF, 7}},
        {0x3010, std::nullopt},
        {0xFFF, std::nullopt},
        {0xFFFF'FFFF'FFFF'FFFF, FaultingModule{"", 0xFF, 7}},
    };
    for (const auto& c : cases) {
        dump.exception = minidump::ExceptionInfo{7, c.address};
        EXPECT_EQ(faulting_module(dump), c.module) << std::hex << c.address;
    }
}

// A crash folder with a context, a film file and a minidump whose exception lies in Game.exe.
struct SummaryFolder : CrashFixture {
    fs::path folder;
    std::size_t dump_size = 0;

    // The context's time lies 123 seconds after the one given to the fixture, so a test can tell
    // which of them a summary used.
    SummaryFolder() {
        folder = crash("UECC-sum", 1'650'000'000,
                       context_xml("<TimeOfCrash>" + ticks_of(1'650'000'123) +
                                   "</TimeOfCrash><CrashType>Crash</CrashType>"
                                   "<ErrorMessage>Fault at 0xDEAD in C:\\Users\\Ann\\g.dll"
                                   "</ErrorMessage><BuildVersion>1.2.3</BuildVersion>"
                                   "<SecondsSinceStart>42</SecondsSinceStart>"));
        // Stream 0 is the exception and stream 1 the module list. The address 0x140001a2b less
        // Game.exe's base 0x140000000 gives the offset 0x1a2b; ntdll.dll comes first in the list
        // but does not hold the address.
        DumpWriter w(2);
        w.exception(0, 0xC0000005, 0x1'4000'1a2b);
        w.module_list(1, {{0x7FF0'0000'0000, 0x1000, u"C:\\Windows\\ntdll.dll"},
                          {0x1'4000'0000, 0x10'0000, u"C:\\Users\\Ann\\Game\\Game.exe"}});
        const auto& bytes = w.bytes();
        dump_size = bytes.size();
        write_file(folder / "UEMinidump.dmp", std::string(bytes.begin(), bytes.end()));
        write_file(folder / "megalo_Ring05_dist-host.film-unreal", "film");
    }
};

TEST(CrashSummary, SummaryOfAFolder) {
    SummaryFolder s;
    std::vector<std::string> looked_up;
    // Keeps the codes it is asked for, which shows that one lookup is made, with the lower-cased
    // map.
    const MapNameLookup lookup = [&](std::string_view code) -> std::optional<std::string> {
        looked_up.emplace_back(code);
        return "The Ring";
    };
    const auto crash = summarize_crash("UECC-sum", s.folder, nullptr, lookup);
    ASSERT_TRUE(crash);

    Crash want;
    want.id = "UECC-sum";
    want.crashed_at = 1'650'000'123;
    want.crash_type = "Crash";
    want.error_message = "Fault at 0xDEAD in C:\\Users\\Ann\\g.dll";  // kept as it was
    want.build_version = "1.2.3";
    want.seconds_since_start = 42;
    want.mode = "multiplayer";
    want.map = "ring05";
    want.map_name = "The Ring";
    want.role = "host";
    want.fault = "Game.exe+0x1a2b (0xc0000005)";
    want.signature = crash_signature("1.2.3", "Crash", want.fault);
    want.dump_bytes = s.dump_size;
    want.folder = s.folder.string();
    // Comparing the JSON covers the serialised fields at once, including those that want leaves at
    // their defaults.
    EXPECT_EQ(json::to_compact(*crash).value(), json::to_compact(want).value());
    EXPECT_THAT(looked_up, ::testing::ElementsAre("ring05"));

    // With a record and a kept log: the record's fields and log_saved.
    write_file(s.reports() / "UECC-sum/UE4SS.log", "log");
    const Record record{CrashStatus::Sent, "rep", Upload{"PUT", "/d", std::nullopt}, true,
                        std::nullopt};
    const auto recorded = summarize_crash("UECC-sum", s.folder, &record, nullptr);
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->log_saved);
    EXPECT_EQ(recorded->status, CrashStatus::Sent);
    EXPECT_EQ(recorded->report_id, "rep");
    EXPECT_TRUE(recorded->dump_requested);
    EXPECT_TRUE(recorded->dump_sent);
    EXPECT_FALSE(recorded->map_name);  // no lookup
    // A lookup that has no answer leaves the name unset, just like a null lookup.
    EXPECT_FALSE(summarize_crash("UECC-sum", s.folder, nullptr, [](std::string_view) {
                     return std::optional<std::string>{};
                 })->map_name);
}

TEST(CrashSummary, MissingPiecesDegrade) {
    SummaryFolder s;
    // A dump that is no minidump: the fault comes from the message, the size stays.
    write_file(s.folder / "UEMinidump.dmp", "not a dump");
    auto crash = summarize_crash("UECC-sum", s.folder, nullptr, nullptr);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->fault, "Fault at 0x? in C:\\Users\\<user>\\g.dll");
    EXPECT_EQ(crash->dump_bytes, 10u);

    // No dump at all and no message: "unknown", 0 bytes, the example's signature.
    fs::remove(s.folder / "UEMinidump.dmp");
    write_file(s.folder / "CrashContext.runtime-xml",
               context_xml("<CrashType>Crash</CrashType><BuildVersion>1.0.0</BuildVersion>"
                           "<ErrorMessage>  </ErrorMessage>"));
    // Set after the file changes above, because adding or removing an entry updates the folder's
    // own time.
    test::set_time(s.folder, 1'650'000'000);
    crash = summarize_crash("UECC-sum", s.folder, nullptr, nullptr);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->fault, "unknown");
    EXPECT_EQ(crash->signature, "b23d56cfb5642c80");
    EXPECT_EQ(crash->dump_bytes, 0u);
    EXPECT_EQ(crash->crashed_at, 1'650'000'000u);  // the folder's time
    EXPECT_FALSE(crash->seconds_since_start);
    EXPECT_EQ(crash->status, CrashStatus::Old);
    EXPECT_FALSE(crash->report_id || crash->dump_requested || crash->dump_sent || crash->log_saved);

    fs::remove(s.folder / "CrashContext.runtime-xml");
    // The context is the one piece that cannot be missing: without it there is no summary at all.
    EXPECT_FALSE(summarize_crash("UECC-sum", s.folder, nullptr, nullptr));
}

TEST(CrashSummary, OnlyTheFirstFilmFileCounts) {
    SummaryFolder s;
    fs::remove(s.folder / "megalo_Ring05_dist-host.film-unreal");
    write_file(s.folder / ".film-unreal", "");
    write_file(s.folder / "campaign_M10.film-unreal", "");
    write_file(s.folder / "x.film-unreal.txt", "");
    std::string first;
    // Directory order is unspecified, so the test walks the unchanged folder itself to learn which
    // film file comes first. If that is the bare ".film-unreal", the three fields must stay empty;
    // the search does not go on to the campaign file.
    for (const auto& entry : fs::directory_iterator(s.folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".film-unreal")) {
            first = name;
            break;
        }
    }
    const auto crash = summarize_crash("UECC-sum", s.folder, nullptr, nullptr);
    ASSERT_TRUE(crash);
    const FilmFields fields{crash->mode, crash->map, crash->role};
    EXPECT_EQ(fields, film_fields(first)) << first;
}

TEST(ScrubUserPaths, BothModes) {
    struct Case {
        std::string in;
        std::string text;
        std::string padded;
    };
    // The name starts after a separator, Users or home in either case, and another separator. It
    // ends at a separator, a quote, a bar, a closing angle bracket, a line break or a zero byte,
    // but not at a space. The padded form writes one underscore for each UTF-16 unit of the name,
    // so "Ann Lee" becomes seven and the text keeps its UTF-16 length. Strings with a zero byte
    // get an explicit length, as they would otherwise end there.
    const Case cases[] = {
        {"C:\\Users\\Ann Lee\\AppData", "C:\\Users\\<user>\\AppData",
         "C:\\Users\\_______\\AppData"},
        {"C:/USERS/bob/x", "C:/USERS/<user>/x", "C:/USERS/___/x"},
        // A doubled separator ends the name empty; the search goes on after it.
        {"C:\\\\Users\\\\Ann\\\\x", "C:\\\\Users\\\\Ann\\\\x", "C:\\\\Users\\\\Ann\\\\x"},
        {"\\Users\\\\Users\\bob\\", "\\Users\\\\Users\\<user>\\", "\\Users\\\\Users\\___\\"},
        {"/home//bob", "/home//bob", "/home//bob"},
        {"Z:\\home\\ann\\.wine", "Z:\\home\\<user>\\.wine", "Z:\\home\\___\\.wine"},
        {"/HOME/Bob", "/HOME/<user>", "/HOME/___"},
        // A Users folder inside a home folder: its own name is the user's.
        {"/home/users", "/home/users", "/home/users"},
        {"/home/users/bob/x", "/home/users/<user>/x", "/home/users/___/x"},
        {"Z:\\home\\USERS\\bob\\x", "Z:\\home\\USERS\\<user>\\x", "Z:\\home\\USERS\\___\\x"},
        {"/home/usersx/a", "/home/<user>/a", "/home/______/a"},
        {"xusers\\a", "xusers\\a", "xusers\\a"},
        {"users\\a", "users\\a", "users\\a"},
        {"\\usersx\\a \\homes\\b", "\\usersx\\a \\homes\\b", "\\usersx\\a \\homes\\b"},
        {"C:\\Users\\", "C:\\Users\\", "C:\\Users\\"},
        {"C:\\Users\\\\", "C:\\Users\\\\", "C:\\Users\\\\"},
        {"C:\\Users", "C:\\Users", "C:\\Users"},
        {"\"C:\\Users\\Q\" and 'C:\\Users\\R'", "\"C:\\Users\\<user>\" and 'C:\\Users\\<user>'",
         "\"C:\\Users\\_\" and 'C:\\Users\\_'"},
        {"C:/Users/a|b <C:/Users/c> C:\\Users\\d\r\nC:\\Users\\e\n",
         "C:/Users/<user>|b <C:/Users/<user>> C:\\Users\\<user>\r\nC:\\Users\\<user>\n",
         "C:/Users/_|b <C:/Users/_> C:\\Users\\_\r\nC:\\Users\\_\n"},
        {std::string("C:\\Users\\n\0x", 12), std::string("C:\\Users\\<user>\0x", 17),
         std::string("C:\\Users\\_\0x", 12)},
        {"C:\\Users\\A\\x;D:\\Users\\B", "C:\\Users\\<user>\\x;D:\\Users\\<user>",
         "C:\\Users\\_\\x;D:\\Users\\_"},
        {"C:\\Users\\\xc3\xa9\xf0\x9f\x98\x80z\\x", "C:\\Users\\<user>\\x",
         "C:\\Users\\____\\x"},  // é is one UTF-16 unit, the emoji two
        {"C:\\Users\\Ann\\home\\Users\\Bob", "C:\\Users\\<user>\\home\\Users\\<user>",
         "C:\\Users\\___\\home\\Users\\___"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrub_user_paths(c.in, false), c.text) << c.in;
        EXPECT_EQ(scrub_user_paths(c.in, true), c.padded) << c.in;
    }
}

}  // namespace
}  // namespace talvorn::crash
