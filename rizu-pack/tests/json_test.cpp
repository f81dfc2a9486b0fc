/*
 * Pins how pack documents are read: parse_registration takes a registration of five fields,
 * parse_level_json takes level data of any shape. Both return a value or an error string, and most
 * error texts are compared word for word, down to line and column. The two share their messages
 * for a leading byte order mark and for nesting that goes too deep. Most error cases sit in tables
 * of input and expected text.
 */
#include <gtest/gtest.h>

#include <string>

#include "rizu_pack/map_pack.hpp"

namespace rizu_pack {
namespace {

// Folds success and failure into one string, so a table can compare both directly; input that
// parses by mistake shows as "ok" against the expected message.
std::string outcome(std::string_view text) {
    auto r = parse_registration(text);
    return r ? "ok" : r.error();
}

TEST(RegistrationDocument, ObjectAndArrayForms) {
    const Registration full{"A10", "M10", "Tide", "Down the coast", "/Game/Maps/A10.A10"};
    // The object form goes by key, so its members may come in any order; the array form goes by
    // position: code, from, title, description, world.
    EXPECT_EQ(*parse_registration(R"({"world":"/Game/Maps/A10.A10","code":"A10","from":"M10",
        "title":"Tide","description":"Down the coast"})"),
              full);
    EXPECT_EQ(*parse_registration(R"(["A10","M10","Tide","Down the coast","/Game/Maps/A10.A10"])"),
              full);

    // null and absence both mean "not given"; unknown keys are skipped with whatever they hold.
    const Registration bare{"A10", "M10", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(*parse_registration(R"({"code":"A10","from":"M10","title":null})"), bare);
    // The code and from inside extra belong to the skipped value and fill nothing, and a second
    // extra is not refused as a duplicate.
    EXPECT_EQ(*parse_registration(
                  R"({"extra":{"code":5,"x":[[{"from":1}]]},"code":"A10","extra":1,"from":"M10"})"),
              bare);
    // The array form has no names, so a field that is not given still needs its null; two strings
    // alone are refused in the Errors test.
    EXPECT_EQ(*parse_registration(" \t\r\n[\"A10\",\"M10\",null,null,null] \n"), bare);
    // Keys match exactly, and nothing is normalised.
    const auto odd = parse_registration(R"({"Code":"x","code":" a b ","from":""})");
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->code, " a b ");
    EXPECT_EQ(odd->from, "");
    EXPECT_EQ(parse_registration(R"({"code":"\u00e9\"","from":"x"})")->code, "\xC3\xA9\"");
}

TEST(RegistrationDocument, Errors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A duplicate is reported at the closing quote of the second key, which fills columns 13 to 18
    // in the first row. A missing field shows at the closing brace or bracket's position, a wrong
    // scalar at its last character. A wrong array or object is reported one column before it
    // opens: the bracket of title is at 32, the error says 31. The second row shows that an
    // explicit null counts as given when duplicates are checked.
    const Case cases[] = {
        {R"({"code":"A","code":"B","from":"x"})", "duplicate field `code` at line 1 column 18"},
        {R"({"code":"A","from":"x","title":null,"title":"t"})",
         "duplicate field `title` at line 1 column 43"},
        {R"({"code":"A"})", "missing field `from` at line 1 column 12"},
        {R"({"from":"A"})", "missing field `code` at line 1 column 12"},
        {"{\n  \"code\": \"A\"\n}", "missing field `from` at line 3 column 1"},
        {R"(["A","B"])",
         "invalid length 2, expected struct Registration with 5 elements at line 1 column 9"},
        {R"(["A","B",null,null,null,1])",
         "invalid length 6, expected struct Registration with 5 elements at line 1 column 26"},
        {R"("abc")",
         R"(invalid type: string "abc", expected struct Registration at line 1 column 5)"},
        {"true", "invalid type: boolean `true`, expected struct Registration at line 1 column 4"},
        {"-5", "invalid type: integer `-5`, expected struct Registration at line 1 column 2"},
        {"5.0",
         "invalid type: floating point `5.0`, expected struct Registration at line 1 column 3"},
        {R"({"code":5,"from":"x"})",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"code":null,"from":"x"})",
         "invalid type: null, expected a string at line 1 column 12"},
        {R"([null,"B",null,null,null])",
         "invalid type: null, expected a string at line 1 column 5"},
        {R"({"code":"A","from":"B","title":[1]})",
         "invalid type: sequence, expected a string at line 1 column 31"},
        {R"({"code":"A","from":{}})", "invalid type: map, expected a string at line 1 column 19"},
        {"\xEF\xBB\xBF{\"code\":\"A\",\"from\":\"B\"}", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.text), c.error) << c.text;

    // Syntax errors carry the reader's message and the position at their end.
    const std::string_view broken[] = {"",
                                       "{\"code\":\"A\",",
                                       R"({"code":"A","from":"B"} x)",
                                       R"({"code":"A","from":"B"}})",
                                       "{\"code\":\"A\xFF\"}",
                                       R"({"code":"A","from":"B"} // note)"};
    for (std::string_view text : broken) {
        const std::string error = outcome(text);
        EXPECT_NE(error, "ok") << text;
        EXPECT_TRUE(error.find(" at line 1 column ") != std::string::npos) << error;
        // Copying the stray 0xFF from the input would make the error text itself invalid UTF-8.
        EXPECT_EQ(error.find('\xFF'), std::string::npos) << error;
    }
    // The launcher's one JSON reader words them, for registrations as for every document.
    const Case syntax[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"code\":\"A\",", "EOF while parsing a value at line 1 column 12"},
        {R"({"code":"A)", "EOF while parsing a string at line 1 column 10"},
        {R"({"code":"A","from":"B"} x)", "trailing characters at line 1 column 25"},
        {R"({"code":"A","from":"B"}})", "trailing characters at line 1 column 24"},
        {R"({"code":"A","from":"B"} // note)", "trailing characters at line 1 column 25"},
        {"{\"code\":\"A\xFF\"}", "invalid unicode code point at line 1 column 11"},
        {R"({"code":1e400,"from":"B"})", "number out of range at line 1 column 13"},
        {R"("a\u0000")",
         R"(invalid type: string "a\0", expected struct Registration at line 1 column 9)"},
    };
    // Early end of input is reported at the last character read, so empty text gives column 0.
    // Trailing characters are reported at the first one that is not white space: the brace closes
    // at 23, the x stands at 25.
    for (const Case& c : syntax)
        EXPECT_EQ(outcome(c.text), c.error) << c.text;

    // Nesting is bounded, also inside a key that is skipped.
    const std::string deep = "{\"x\":" + std::string(200, '[');
    // The object takes one level and the arrays the next ones, so the bracket at column 5 + 127 =
    // 132 opens level 128 and is refused.
    EXPECT_EQ(outcome(deep), "recursion limit exceeded at line 1 column 132");
}

TEST(LevelDocument, AnyValueUnderTheSameForm) {
    EXPECT_EQ(*parse_level_json(R"({"modes":["koth"],"n":1.5})"),
              nlohmann::json::parse(R"({"modes":["koth"],"n":1.5})"));
    EXPECT_EQ(*parse_level_json(" \"slayer\" "), nlohmann::json("slayer"));
    EXPECT_EQ(*parse_level_json("[1,-2,18446744073709551615,null,true]"),
              nlohmann::json::parse("[1,-2,18446744073709551615,null,true]"));
    // A key given twice keeps its last value.
    EXPECT_EQ(*parse_level_json(R"({"a":1,"a":{"b":2}})"),
              nlohmann::json::parse(R"({"a":{"b":2}})"));

    EXPECT_EQ(parse_level_json("\xEF\xBB\xBF{}").error(), "expected value at line 1 column 1");
    EXPECT_FALSE(parse_level_json("{} {}"));
    EXPECT_FALSE(parse_level_json("{'a':1}"));
    // The text is balanced, yet the 128th open bracket is refused as soon as it is read. With 127
    // it passes, so that is the deepest nesting accepted.
    const std::string deep(128, '[');
    EXPECT_EQ(parse_level_json(deep + std::string(128, ']')).error(),
              "recursion limit exceeded at line 1 column 128");
    const std::string fits(127, '[');
    EXPECT_TRUE(parse_level_json(fits + std::string(127, ']')));
}

}  // namespace
}  // namespace rizu_pack
