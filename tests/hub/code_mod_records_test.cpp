/*
 * Pins how install records are read from and written to one JSON file under the launcher's data
 * folder. Every test runs in its own IsolatedEnv, so the path from code_mod_records_path belongs
 * to that run alone. A file that cannot be read becomes an empty map in load_code_mod_records but
 * an error with a reason in read_code_mod_records. save_code_mod_record merges into what the file
 * already holds, so it is checked both by the exact text written and by loading again.
 */
#include "talvorn/hub/code_mod_records.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace talvorn::hub {
namespace {

using testing::IsolatedEnv;
using testing::read_file;
using testing::write_file;
using Records = std::map<std::string, InstallRecord>;

TEST(CodeModRecords, MissingFileGivesNoRecords) {
    IsolatedEnv env;
    EXPECT_EQ(code_mod_records_path(), env.launcher_data() / "code_mods_installed.json");
    EXPECT_TRUE(load_code_mod_records().empty());
    // Neither asking for the path nor loading may create the data folder, hence the check after
    // both calls.
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));
}

TEST(CodeModRecords, BothShapesAndUnreadableFiles) {
    struct Case {
        const char* name;
        std::string text;
        Records records;
    };
    // One bad entry voids the whole document: in "missing version" B alone would be a valid
    // older-shape entry, yet no record is expected. A repeated key is bad as well, rather than the
    // last one winning.
    const Case cases[] = {
        {"bare text is the older shape", R"({"Foo": "1.2.0"})", {{"Foo", {"1.2.0", "", {}}}}},
        {"full record, unknown keys ignored",
         R"({"A": {"version": "2", "tree_sha256": "ab", "shipped": {"x/y.lua": "cd"}, "z": 1},
             "B": {"version": "3"}})",
         {{"A", {"2", "ab", {{"x/y.lua", "cd"}}}}, {"B", {"3", "", {}}}}},
        {"empty object", "{}", {}},
        {"missing version", R"({"A": {"tree_sha256": "ab"}, "B": "1"})", {}},
        {"a value of neither shape", R"({"A": "1", "B": 2})", {}},
        {"shipped values must be texts", R"({"A": {"version": "1", "shipped": {"f": 1}}})", {}},
        {"id given twice", R"({"A": "1", "A": "2"})", {}},
        {"field given twice", R"({"A": {"version": "1", "version": "2"}})", {}},
        {"shipped path given twice",
         R"({"A": {"version": "1", "shipped": {"f": "a", "f": "b"}}})",
         {}},
        {"not an object", R"(["A"])", {}},
        {"not JSON", "{", {}},
        {"not UTF-8", "{\"A\": \"\xff\"}", {}},
    };
    for (const auto& c : cases) {
        IsolatedEnv env;
        write_file(env.launcher_data() / "code_mods_installed.json", c.text);
        EXPECT_EQ(load_code_mod_records(), c.records) << c.name;
    }
}

TEST(CodeModRecords, SavesInTheDocumentsLayout) {
    IsolatedEnv env;
    // Foo is saved before Bar and b.lua is given before a.lua, while the expected text has both
    // pairs sorted: the layout does not depend on the order of calls or arguments.
    ASSERT_TRUE(save_code_mod_record("Foo", "1.0", "aa", {{{"b.lua", "02"}, {"a.lua", "01"}}}));
    // No shipped files: the key is left out; an empty tree hash is still written.
    ASSERT_TRUE(save_code_mod_record("Bar", "2.0", "", std::map<std::string, std::string>{}));
    EXPECT_EQ(read_file(code_mod_records_path()), R"({
  "Bar": {
    "version": "2.0",
    "tree_sha256": ""
  },
  "Foo": {
    "version": "1.0",
    "tree_sha256": "aa",
    "shipped": {
      "a.lua": "01",
      "b.lua": "02"
    }
  }
})");
    EXPECT_EQ(load_code_mod_records(),
              (Records{{"Bar", {"2.0", "", {}}},
                       {"Foo", {"1.0", "aa", {{"a.lua", "01"}, {"b.lua", "02"}}}}}));
}

TEST(CodeModRecords, ASaveWithoutShippedKeepsThatOfTheSameVersion) {
    IsolatedEnv env;
    write_file(code_mod_records_path(),
               R"({"Foo": {"version": "1.0", "shipped": {"x": "01"}}, "Old": "3.0"})");
    // Leaving out the fourth argument carries the stored list over while the version stays equal:
    // x keeps 01 and only the tree hash becomes t1.
    ASSERT_TRUE(save_code_mod_record("Foo", "1.0", "t1"));
    ASSERT_TRUE(save_code_mod_record("Old", "3.0", "t2"));
    EXPECT_EQ(load_code_mod_records(),
              (Records{{"Foo", {"1.0", "t1", {{"x", "01"}}}}, {"Old", {"3.0", "t2", {}}}}));
    // Another version: the old list is not this install's.
    ASSERT_TRUE(save_code_mod_record("Foo", "1.1", "t3"));
    EXPECT_EQ(load_code_mod_records().at("Foo"), (InstallRecord{"1.1", "t3", {}}));
}

TEST(CodeModRecords, AnUnreadableFileIsNeverReplaced) {
    const std::string texts[] = {"{", "{\"A\": \"\xff\"}", R"({"A": 2})", R"(["A"])",
                                 R"({"A": "1", "A": "2"})"};
    for (const auto& text : texts) {
        IsolatedEnv env;
        write_file(code_mod_records_path(), text);
        auto read = read_code_mod_records();
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with(code_mod_records_path().string() + ": "))
            << read.error();
        auto saved = save_code_mod_record("Foo", "1", "t", std::map<std::string, std::string>{});
        ASSERT_FALSE(saved) << text;
        // A save has to read the file first and passes that error on. Writing regardless would
        // lose the records of the other mods.
        EXPECT_EQ(saved.error(), read.error());
        EXPECT_EQ(read_file(code_mod_records_path()), text);
    }
    IsolatedEnv env;
    // A missing file, unlike an unreadable one, is a success with no records.
    EXPECT_EQ(read_code_mod_records(), Records{});
}

TEST(CodeModRecords, ConcurrentSavesAllLand) {
    IsolatedEnv env;
    std::vector<std::thread> threads;
    // The ids i * 5 + j run from M0 to M39 without a repeat, so each save adds one record. Two
    // saves that both read the file before either wrote it would lose one, and the final count
    // would fall below 40.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            for (int j = 0; j < 5; ++j) {
                ASSERT_TRUE(save_code_mod_record("M" + std::to_string(i * 5 + j), "1", "t"));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(load_code_mod_records().size(), 40u);
}

}  // namespace
}  // namespace talvorn::hub
