#include "talvorn/hub/code_mod_records.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace talvorn::hub {
namespace {

using testing::IsolatedEnv;
using testing::write_file;
using Records = std::map<std::string, InstallRecord>;

TEST(CodeModRecords, MissingFileGivesNoRecords) {
    IsolatedEnv env;
    EXPECT_EQ(code_mod_records_path(), env.launcher_data() / "code_mods_installed.json");
    EXPECT_TRUE(load_code_mod_records().empty());
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));
}

TEST(CodeModRecords, BothShapesAndUnreadableFiles) {
    struct Case {
        const char* name;
        std::string text;
        Records records;
    };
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

}  // namespace
}  // namespace talvorn::hub
