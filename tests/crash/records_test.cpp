/*
 * Checks how crash records are read from JSON, written back and kept in one list file, and how the
 * commands change that list. The first tests turn text into Record, Upload, Crash and State values
 * and back, without touching the disk. The later ones build a CrashFixture first, because the
 * library's own paths must then lead into its folders. There the state file is what test and
 * library share: a test writes it, calls a function that loads or saves it, and compares the value
 * or the bytes left behind.
 */
#include "talvorn/crash/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash_fixture.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn::crash {
namespace {

using test::CrashFixture;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

// A `Crash` object with every required key; `extra` is spliced in before the closing brace.
std::string crash_object(const std::string& extra = "") {
    // The extra text must bring its own leading comma, as in ,"crashed_at":1 below. The optional
    // keys are left out so that the same object can show their defaults, and "folder" has to stay
    // directly after "dump_bytes" because one case below cuts the text there.
    return R"({"id":"UECC-a","crashed_at":5,"crash_type":"Crash","error_message":"m",)"
           R"("build_version":"1.0","fault":"f","signature":"0123456789abcdef","dump_bytes":3,)"
           R"("folder":"/f","log_saved":false,"status":"old","dump_requested":false,)"
           R"("dump_sent":false)" +
           extra + "}";
}

// Folds both outcomes into one string, so that a table can compare them alike. It takes the bare
// message, without the line and column that to_string() adds.
template <class T>
std::string read_error(const std::string& text) {
    auto value = json::read_text<T>(text);
    return value ? "read" : value.error().message;
}

TEST(CrashRecords, ReadingTakesDefaultsAndRefusesWhatTheContractRefuses) {
    struct Case {
        std::string text;
        std::string error;  // the message, or "read"
    };
    // Only the status is required, so the array form may stop after it. A status is a plain name
    // or an object with that name as its one key and null as the value: {"new":null} reads,
    // {"new":1} does not. Unknown keys are skipped whatever they hold, but a known key given twice
    // is refused.
    const Case records[] = {
        {R"({"status":"new"})", "read"},
        {R"({})", "missing field `status`"},
        {R"(["sent"])", "read"},
        {R"([])", "invalid length 0, expected struct Record with 5 elements"},
        {R"(["old",null,null,false,null,1])", "trailing characters"},
        {R"({"status":"new","dump_sent":null})", "invalid type: null, expected a boolean"},
        {R"({"status":"new","dump_sent":true,"dump_sent":false})", "duplicate field `dump_sent`"},
        {R"({"status":"new","note":{"a":[1,{"b":null}]},"more":[[]]})", "read"},
        {R"({"status":"New"})",
         "unknown variant `New`, expected one of `new`, `old`, `dismissed`, `sent`"},
        {R"({"status":{"new":null}})", "read"},
        {R"({"status":{"fresh":null}})",
         "unknown variant `fresh`, expected one of `new`, `old`, `dismissed`, `sent`"},
        {R"({"status":{"new":1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"status":5})", "invalid type: integer `5`, expected enum CrashStatus"},
        {R"("new")", "invalid type: string \"new\", expected struct Record"},
    };
    for (const auto& c : records)
        EXPECT_EQ(read_error<Record>(c.text), c.error) << c.text;

    // The length in the error is the index of the first element that is missing and has no
    // default. The method has one, so an empty array already fails at index 1, the url, with the
    // same text as ["PUT"].
    const Case uploads[] = {
        {R"({"url":"/u"})", "read"},
        {R"({"method":"POST"})", "missing field `url`"},
        {R"({"url":"/u","method":null})", "invalid type: null, expected a string"},
        {R"(["PUT"])", "invalid length 1, expected struct Upload with 3 elements"},
        {R"([])", "invalid length 1, expected struct Upload with 3 elements"},
        {R"(["PUT","/u"])", "read"},
    };
    for (const auto& c : uploads)
        EXPECT_EQ(read_error<Upload>(c.text), c.error) << c.text;

    // The first broken object lacks both id and fault, and the error names id, the earlier field.
    // In the array form all 19 elements are needed, because the last one, dump_sent, has no
    // default: 18 elements are refused even though the optional ones are given as null.
    const Case crashes[] = {
        {crash_object(), "read"},
        {R"({"crashed_at":1,"crash_type":"","error_message":"","build_version":"",)"
         R"("signature":"","dump_bytes":0,"folder":"","log_saved":false,"status":"old",)"
         R"("dump_requested":false,"dump_sent":false})",
         "missing field `id`"},
        {crash_object().substr(0, crash_object().find(R"(,"folder")")) +
             R"(,"log_saved":false,"status":"old","dump_requested":false,"dump_sent":false})",
         "missing field `folder`"},
        {R"(["UECC-a",5,"Crash","m","1.0",null,null,null,null,null,"f","s",3,"/f",false,"old",)"
         R"(null,false])",
         "invalid length 18, expected struct Crash with 19 elements"},
        {R"(["UECC-a",5,"Crash","m","1.0",null,null,null,null,null,"f","s",3,"/f",false,"old",)"
         R"(null,false,false])",
         "read"},
        {crash_object(R"(,"crashed_at":1)"), "duplicate field `crashed_at`"},
    };
    for (const auto& c : crashes)
        EXPECT_EQ(read_error<Crash>(c.text), c.error) << c.text;

    // The last number is 2^64 - 1, the largest a u64 holds.
    const Case numbers[] = {
        {"-5", "invalid value: integer `-5`, expected u64"},
        {"1.5", "invalid type: floating point `1.5`, expected u64"},
        {"18446744073709551615", "read"},
    };
    for (const auto& c : numbers) {
        // The number goes in without quotes, so the reader meets a negative or fractional number
        // and not a string.
        std::string text = R"({"since":)" + c.text + R"(,"crashes":{}})";
        EXPECT_EQ(read_error<State>(text), c.error) << c.text;
    }
}

TEST(CrashRecords, DefaultsOfAbsentKeys) {
    const Record sent = json::read_text<Record>(R"(["sent"])").value();
    EXPECT_EQ(sent, (Record{CrashStatus::Sent, std::nullopt, std::nullopt, false, std::nullopt}));

    const Upload upload = json::read_text<Upload>(R"({"url":"/uploads/1"})").value();
    EXPECT_EQ(upload, (Upload{"PUT", "/uploads/1", std::nullopt}));

    const Crash crash = json::read_text<Crash>(crash_object()).value();
    // Each optional is tested for presence and not for its value, so a stored 0 or an empty string
    // would fail here as well.
    EXPECT_FALSE(crash.seconds_since_start || crash.mode || crash.map || crash.map_name ||
                 crash.role || crash.report_id);

    // A repeated crash id keeps the later entry.
    const State state =
        json::read_text<State>(
            R"({"since":1,"crashes":{"UECC-a":{"status":"new"},"UECC-a":["sent"]}})")
            .value();
    // Ids are map keys, so a repeat replaces the entry, whereas a repeated field name inside a
    // record is an error.
    ASSERT_EQ(state.crashes.size(), 1u);
    EXPECT_EQ(state.crashes.at("UECC-a").status, CrashStatus::Sent);

    // 127 levels of nesting read, even inside a skipped key; 128 do not.
    const auto nested = [](int levels) {
        // The outer object is itself one level, hence levels - 1 arrays: nested(127) is one object
        // around 126 of them.
        return R"({"since":1,"crashes":{},"x":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(json::read_text<State>(nested(127)));
    EXPECT_FALSE(json::read_text<State>(nested(128)));
}

// Empty optionals are written as null and not left out, so a written object has the same keys
// whatever its values.
TEST(CrashRecords, WrittenWithEveryKeyInFieldOrder) {
    // Fields not set here show a new Crash's defaults in the text below, among them status "old"
    // and both dump flags false.
    Crash crash;
    crash.id = "UECC-B";
    crash.crashed_at = 7;
    crash.crash_type = "Crash";
    crash.error_message = "boom";
    crash.build_version = "1.0.0";
    crash.mode = "campaign";
    crash.fault = "unknown";
    crash.signature = "b23d56cfb5642c80";
    crash.dump_bytes = 9;
    crash.folder = "/c";
    EXPECT_EQ(json::to_compact(crash).value(),
              R"({"id":"UECC-B","crashed_at":7,"crash_type":"Crash","error_message":"boom",)"
              R"("build_version":"1.0.0","seconds_since_start":null,"mode":"campaign","map":null,)"
              R"("map_name":null,"role":null,"fault":"unknown","signature":"b23d56cfb5642c80",)"
              R"("dump_bytes":9,"folder":"/c","log_saved":false,"status":"old","report_id":null,)"
              R"("dump_requested":false,"dump_sent":false})");

    State state{100, {}};
    // Inserted in the reverse of the expected order, so the text below shows the map's sorting and
    // not the order of insertion.
    state.crashes["UECC-a"] =
        Record{CrashStatus::New, std::nullopt, std::nullopt, false, std::nullopt};
    state.crashes["UECC-B"] =
        Record{CrashStatus::Sent, "r1", Upload{"PUT", "/u", 10}, false, std::nullopt};
    // Ids compare byte-wise: the upper-case letter comes first.
    EXPECT_EQ(json::to_pretty(state).value(), R"({
  "since": 100,
  "crashes": {
    "UECC-B": {
      "status": "sent",
      "report_id": "r1",
      "dump_requested": {
        "method": "PUT",
        "url": "/u",
        "max_bytes": 10
      },
      "dump_sent": false,
      "summary": null
    },
    "UECC-a": {
      "status": "new",
      "report_id": null,
      "dump_requested": null,
      "dump_sent": false,
      "summary": null
    }
  }
})");
    EXPECT_EQ(json::to_pretty(State{1, {}}).value(), "{\n  \"since\": 1,\n  \"crashes\": {}\n}");

    // A summary and a ticket come back as they went.
    state.crashes["UECC-B"].summary = crash;
    EXPECT_EQ(json::read_text<State>(json::to_pretty(state).value()).value(), state);
}

// Follows one list through its life: absent, saved, edited by hand, refused and blocked. A load
// gives the whole list or nothing; a damaged entry is not dropped to save the others.
TEST(CrashState, LoadAndSave) {
    CrashFixture f;
    EXPECT_FALSE(load_crash_state());
    EXPECT_FALSE(std::filesystem::exists(f.env.launcher_data()));  // reading creates nothing

    State state{42, {{"UECC-x", test::record_of(CrashStatus::Old)}}};
    // Saving has to create the data folder too, which the check above found absent.
    ASSERT_TRUE(save_crash_state(state));
    EXPECT_EQ(load_crash_state(), state);
    EXPECT_EQ(read_file(f.state_file()), json::to_pretty(state).value());

    // Trailing white space is fine; anything else, or one bad entry, makes the list unreadable.
    write_file(f.state_file(), json::to_pretty(state).value() + " \n\t");
    EXPECT_EQ(load_crash_state(), state);

    // A list the reader would refuse is never written; the old one stays as it was.
    const auto refused =
        save_crash_state(State{1, {{"UECC-\xff", test::record_of(CrashStatus::New)}}});
    // The byte 0xff occurs nowhere in valid UTF-8, so the id cannot be written as JSON text.
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("is not valid UTF-8"));
    EXPECT_EQ(read_file(f.state_file()), json::to_pretty(state).value() + " \n\t");
    // One text has a stray character after the list, one an unknown status and one an id that is
    // not UTF-8. The last is an ordinary literal because a raw string would keep \xff as four
    // characters.
    for (const char* bad :
         {R"({"since":1,"crashes":{}} x)", R"({"since":1,"crashes":{"UECC-a":{"status":"gone"}}})",
          "{\"since\":1,\"crashes\":{\"UECC-\xff\":{\"status\":\"new\"}}}"}) {
        write_file(f.state_file(), bad);
        EXPECT_FALSE(load_crash_state()) << bad;
    }

    // A folder where the data folder must be made: the error is the system's text.
    std::filesystem::remove_all(f.env.launcher_data());
    write_file(f.env.launcher_data(), "not a folder");
    auto failed = save_crash_state(state);
    ASSERT_FALSE(failed);
    // Only the start of the system's part is compared, so the check does not depend on the error
    // number.
    EXPECT_THAT(failed.error(), HasSubstr("(os error"));
}

TEST(CrashState, AFailedSaveLeavesTheOldListByteForByte) {
    CrashFixture f;
    const std::string old = R"({"since":1,"crashes":{"UECC-kept":{"status":"new"}}})";
    write_file(f.state_file(), old);

    State big{2, {}};
    for (int i = 0; i < 200; ++i)
        big.crashes["UECC-" + std::to_string(i)] = test::record_of(CrashStatus::Old);
    // Guards the premise: a list within 4096 bytes would fit under the limit below, and the save
    // would have no reason to fail.
    ASSERT_GT(json::to_pretty(big).value().size(), 4096u);

    // The lambda's result becomes the exit code, so 3 stands for an error returned by the save and
    // 0 for a save that claimed success.
    const auto child =
        test::run_with_file_size_limit(4096, [&] { return save_crash_state(big) ? 0 : 3; });
    EXPECT_EQ(child.exit_code, 3);  // the save reported its failure
    EXPECT_EQ(read_file(f.state_file()), old);
    // No temporary sibling is left behind either.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(f.env.launcher_data()))
        ++entries;
    // The one entry is the list itself. Counting entries finds a leftover file under any name.
    EXPECT_EQ(entries, 1);
}

TEST(CrashState, PathsOfACrashOnlyForCrashIds) {
    CrashFixture f;
    EXPECT_EQ(crash_reports_dir(), f.reports());
    EXPECT_EQ(crash_bundle_path("UECC-1"), f.reports() / "UECC-1" / "crash-UECC-1.zip");
    EXPECT_EQ(kept_log_path("UECC-1"), f.reports() / "UECC-1" / "UE4SS.log");
    // The prefix alone does not make an id: "UECC-../../x" has it and would still climb out of the
    // reports folder, and "UECC-a/b" would lead one folder deeper.
    for (const char* id : {"..", "UECC-../../x", "UECC", "", "UECC-a/b"}) {
        EXPECT_FALSE(crash_report_folder(id)) << id;
        EXPECT_FALSE(crash_bundle_path(id)) << id;
    }
}

// The result is the stored summary with some fields replaced: the folder is worked out afresh, and
// status, report id and dump flags come from the record.
TEST(CrashState, StoredCrashNeedsItsSummaryAndItsBundle) {
    CrashFixture f;
    // The summary says folder "/f", status old and no dump sent, the opposite of the record below,
    // so each check shows which of the two was used.
    Crash summary = json::read_text<Crash>(crash_object()).value();
    Record record{CrashStatus::Sent, "rep-1", Upload{"PUT", "/u", std::nullopt}, true, summary};

    EXPECT_FALSE(stored_crash("UECC-a", record));  // no bundle yet
    // The content is no real archive; it is enough that the file is there.
    write_file(*crash_bundle_path("UECC-a"), "zip");
    auto shown = stored_crash("UECC-a", record);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->folder, (f.reports() / "UECC-a").string());
    EXPECT_EQ(shown->status, CrashStatus::Sent);
    EXPECT_EQ(shown->report_id, "rep-1");
    // The record holds an upload ticket where the shown crash has a flag, which is true when a
    // ticket is present.
    EXPECT_TRUE(shown->dump_requested);
    EXPECT_TRUE(shown->dump_sent);
    EXPECT_EQ(shown->fault, "f");  // the rest as stored

    record.summary.reset();
    EXPECT_FALSE(stored_crash("UECC-a", record));

    // An id from the document that is no crash id never reaches a path, even where a file lies.
    record.summary = summary;
    write_file(f.env.launcher_data() / "crash-..zip", "zip");
    EXPECT_FALSE(stored_crash("..", record));
}

TEST(CrashCommands, DismissAndDeclineChangeOneRecordAndRewriteTheList) {
    CrashFixture f;
    for (auto command : {crash_dismiss, crash_decline_dump}) {
        // The second command needs this, since the first round leaves a list behind. Removing a
        // file that is not there is no error.
        std::filesystem::remove(f.state_file());
        EXPECT_EQ(command("UECC-1").error(), "No crash UECC-1 on record");
        write_file(f.state_file(), R"({"since":1,"crashes":{}})");
        EXPECT_EQ(command("UECC-1").error(), "No crash UECC-1 on record");
    }

    // Written without white space and without the keys that have defaults, so it differs from the
    // stored form. That is how the byte comparison below can tell a rewritten list from an
    // untouched one.
    const std::string compact =
        R"({"since":1,"crashes":{"UECC-d":{"status":"dismissed"},)"
        R"("UECC-n":{"status":"new","dump_requested":{"url":"/d"}},"UECC-o":{"status":"old"},)"
        R"("UECC-s":{"status":"sent","report_id":"r","dump_requested":{"url":"/d"}}}})";
    struct Case {
        const char* id;
        CrashStatus after;
    };
    // Only a new crash becomes dismissed; old and sent ones keep their status, and the call still
    // succeeds.
    for (const Case& c :
         {Case{"UECC-n", CrashStatus::Dismissed}, Case{"UECC-o", CrashStatus::Old},
          Case{"UECC-d", CrashStatus::Dismissed}, Case{"UECC-s", CrashStatus::Sent}}) {
        // Put back for each case, because the command before has rewritten the file.
        write_file(f.state_file(), compact);
        ASSERT_TRUE(crash_dismiss(c.id)) << c.id;
        const State state = load_crash_state().value();
        EXPECT_EQ(state.crashes.at(c.id).status, c.after) << c.id;
        // Dismissing leaves an open dump request in place. The two ids named here never had one.
        EXPECT_TRUE(state.crashes.at(c.id).dump_requested || c.id == std::string("UECC-d") ||
                    c.id == std::string("UECC-o"));
        // Rewritten in the stored form even when nothing changed.
        EXPECT_EQ(read_file(f.state_file()), json::to_pretty(state).value()) << c.id;
    }

    write_file(f.state_file(), compact);
    // Declining clears the ticket of this one record and nothing else: its status and report id
    // stay, and so does the ticket of UECC-n.
    ASSERT_TRUE(crash_decline_dump("UECC-s"));
    State state = load_crash_state().value();
    EXPECT_FALSE(state.crashes.at("UECC-s").dump_requested);
    EXPECT_EQ(state.crashes.at("UECC-s").status, CrashStatus::Sent);
    EXPECT_EQ(state.crashes.at("UECC-s").report_id, "r");
    EXPECT_TRUE(state.crashes.at("UECC-n").dump_requested);
}

}  // namespace
}  // namespace talvorn::crash
