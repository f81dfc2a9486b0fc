/*
 * Checks that JSON text becomes typed records and that records become JSON text, with exact error
 * messages and positions. A Schema specialization ties a struct to its keys; read_text parses text
 * and fills the struct through it, from_value does the same from an already parsed value, and
 * to_compact and to_pretty write it back in the same field order. Failures travel as results
 * carrying an error, so the tests look at the result before using the value. The writing half also
 * checks that text which is not UTF-8 is refused, apart from the lossy form that replaces it.
 */
#include <gtest/gtest.h>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"

namespace talvorn {

// The tests fill this by position, as in {"a", "x", 1, false}, so the member order matters to them
// as well as to the schema.
struct Inner {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    bool config = false;
};

struct Outer {
    std::string version;
    std::optional<std::string> note;
    std::vector<Inner> files;
    bool flag = false;
};

// The name is what error messages show, as in "expected struct Inner". The specialization has to
// come before the first use of the record in a read or a write.
template <>
struct json::Schema<Inner> {
    static constexpr std::string_view name = "Inner";
    // The order of the tuple is part of the format: it fixes which array element fills which
    // member and the order in which keys are written. A defaulted field may be missing, even from
    // the end of an array, so ["c","z",5] is accepted and config stays false.
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("path", &Inner::path), json::required("sha256", &Inner::sha256),
            json::required("size", &Inner::size), json::defaulted("config", &Inner::config));
    }
};

// An optional field reads as nullopt when its key is absent or null, and an empty one is written
// as null instead of being left out.
template <>
struct json::Schema<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("version", &Outer::version), json::optional("note", &Outer::note),
            json::required("files", &Outer::files), json::defaulted("flag", &Outer::flag));
    }
};

// A record whose array form holds exactly its fields.
struct Entry {
    std::string code;
    std::string from;
    std::optional<std::string> title;
};

// With exact_length the array must have three elements even though title is optional: ["A","B"] is
// refused and ["A","B",null] is accepted. It also changes the error for a surplus element, from
// "trailing characters" to "invalid length".
template <>
struct json::Schema<Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr bool exact_length = true;
    static constexpr auto fields() {
        return std::make_tuple(json::required("code", &Entry::code),
                               json::required("from", &Entry::from),
                               json::optional("title", &Entry::title));
    }
};

namespace {

// Success becomes the text "ok", so a document that is wrongly accepted shows up as a plain
// mismatch in the table of errors.
std::string read_error(std::string_view text) {
    auto result = json::read_text<Outer>(text);
    return result ? std::string("ok") : result.error().to_string();
}

TEST(JsonReader, RecordsFromObjectsAndArrays) {
    // One list mixes the object form, a full array and an array without its last element. The key
    // "extra" is not in the schema and is skipped together with its nested value.
    auto value = json::read_text<Outer>(
        R"({"version":"1","files":[{"path":"a","sha256":"x","size":3},["b","y",4,true],["c","z",5]],"extra":{"x":[1]}})");
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(value->version, "1");
    EXPECT_EQ(value->note, std::nullopt);
    ASSERT_EQ(value->files.size(), 3u);
    EXPECT_EQ(value->files[0].size, 3u);
    EXPECT_FALSE(value->files[0].config);
    EXPECT_TRUE(value->files[1].config);
    EXPECT_EQ(value->files[2].path, "c");
    EXPECT_FALSE(value->flag);
}

TEST(JsonReader, ErrorsNameTheProblemAndThePosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and point at the last byte consumed or at the offending one: the second
    // "version" key ends at column 24. A map where a sequence is expected is reported at column
    // 23, just before its brace. A newline starts the columns again, and empty input is column 0.
    // Broken syntax wins over a wrong type: "[1 2]" reports the missing comma, although 1 is no
    // string for version either.
    const Case cases[] = {
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"version":"1","version":"2","files":[]})",
         "duplicate field `version` at line 1 column 24"},
        {R"({"version":5,"files":[]})",
         "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"version":null,"files":[]})",
         "invalid type: null, expected a string at line 1 column 15"},
        {R"({"version":"1","files":{}})",
         "invalid type: map, expected a sequence at line 1 column 23"},
        {R"({"version":"1","files":[{"path":"a","sha256":"x","size":-1}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 58"},
        {R"({"version":"1","files":[{"path":"a","sha256":"x","size":1.5}]})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 59"},
        {R"({"version":"1","files":[["a","x"]]})",
         "invalid length 2, expected struct Inner with 4 elements at line 1 column 33"},
        {R"({"version":"1","files":["a"]})",
         "invalid type: string \"a\", expected struct Inner at line 1 column 27"},
        {R"(["1"])", "invalid length 1, expected struct Outer with 4 elements at line 1 column 5"},
        {R"(["1",null,[],false,7])", "trailing characters at line 1 column 20"},
        {"true", "invalid type: boolean `true`, expected struct Outer at line 1 column 4"},
        {"{\"version\":\"1\",\"files\":[]} x", "trailing characters at line 1 column 28"},
        {"{\"version\":\"1\",\n\"files\":[],}", "trailing comma at line 2 column 12"},
        {"{\"version\":\"1\"", "EOF while parsing an object at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"version\" \"1\"}", "expected `:` at line 1 column 12"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":tru}", "expected ident at line 1 column 9"},
        {"{\"a\":01}", "invalid number at line 1 column 7"},
        {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
        {"{\"a\":1e999}", "number out of range at line 1 column 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.text), c.error) << c.text;
    }
}

// Malformed documents on which two readers once gave different texts; every document of the
// launcher and of map registration now reads them as one reader does.
TEST(JsonReader, OneTextForEachMalformedDocument) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The opening object is level one, so column 132 is the 127th bracket and level 128, where the
    // limit strikes. The depth counts even under a key the record does not have. The table below
    // holds views, so this string must outlive it.
    const std::string deep = "{\"x\":" + std::string(200, '[');
    const Case cases[] = {
        // A type error after a number names the number's last column.
        {R"({"code":5,"from":"x"})",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"code":"A","from":{}})", "invalid type: map, expected a string at line 1 column 19"},
        // A NUL in a quoted value is \0.
        {R"("a\u0000b")",
         R"(invalid type: string "a\0b", expected struct Entry at line 1 column 10)"},
        {R"({"code":"A","from":"B"} x)", "trailing characters at line 1 column 25"},
        {R"({"code":"A",)", "EOF while parsing a value at line 1 column 12"},
        {R"({"code":"A)", "EOF while parsing a string at line 1 column 10"},
        {R"({"code":1e400})", "number out of range at line 1 column 13"},
        {"{\"code\":\"A\xFF\"}", "invalid unicode code point at line 1 column 11"},
        {"{\"code\":\"A\tB\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"code":"A","code":"B","from":"x"})", "duplicate field `code` at line 1 column 18"},
        {"\xEF\xBB\xBF{\"code\":\"A\",\"from\":\"B\"}", "expected value at line 1 column 1"},
        {R"(["A","B",null,null])",
         "invalid length 4, expected struct Entry with 3 elements at line 1 column 19"},
        {deep, "recursion limit exceeded at line 1 column 132"},
    };
    for (const Case& c : cases) {
        auto read = json::read_text<Entry>(c.text);
        // Stops before error() is asked of a result that holds a value.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().to_string(), c.error) << c.text;
    }
    EXPECT_EQ(json::read_text<Entry>(R"(["A","B"])").error().to_string(),
              "invalid length 2, expected struct Entry with 3 elements at line 1 column 9");
    EXPECT_EQ(json::read_text<Entry>(R"(["A","B",null])")->code, "A");
}

TEST(JsonReader, ValueModeHasNoPositionsAndKeepsTheLastKey) {
    // This value was parsed elsewhere and carries no line or column, so the same type errors must
    // come without the "at line" ending.
    auto value = nlohmann::json::parse(R"({"version":"1","files":[],"flag":"yes"})");
    auto result = json::from_value<Outer>(value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(json::from_value<Outer>(nlohmann::json::object()).error().to_string(),
              "missing field `version`");
}

TEST(JsonReader, RepeatedKeysAreFoundAtTheChosenDepth) {
    struct Case {
        const char* text;
        bool here;
        bool anywhere;
    };
    // The first flag looks at the keys of the root object alone, the second at objects at any
    // depth, including those inside arrays. The same key on two different levels is no repeat, and
    // equal strings in an array are not keys.
    for (auto c :
         {Case{R"({"a":1,"b":{"a":2}})", false, false}, Case{R"({"a":1,"a":1})", true, true},
          Case{R"({"a":{"k":1,"k":2}})", false, true},
          Case{R"([{"x":[{"k":1,"k":2}]}])", false, true}, Case{R"(["k","k"])", false, false}}) {
        // Parsing accepts repeated keys and keeps them in the document, which is what lets the
        // check find them afterwards.
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(json::repeats_a_key((*doc)->root), c.here) << c.text;
        EXPECT_EQ(json::repeats_a_key((*doc)->root, true), c.anywhere) << c.text;
    }
}

TEST(JsonReader, NestingIsBounded) {
    // The brackets are balanced, so depth is the one reason to refuse this text; 100 levels must
    // still pass.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto result = json::read_text<nlohmann::json>(deep);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "recursion limit exceeded");
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(json::read_text<nlohmann::json>(ok));
}

TEST(JsonReader, StringsDecodeEscapesAndRefuseBrokenText) {
    auto text = json::read_text<std::string>(R"("a\"\\\/\n\u00e9\ud83d\ude00")");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_FALSE(json::read_text<std::string>("\"\xff\""));
    EXPECT_FALSE(json::read_text<std::string>("\"\\ud83d\""));
    EXPECT_EQ(json::read_text<std::string>("\"a\tb\"").error().message,
              "control character (\\u0000-\\u001F) found while parsing a string");
}

TEST(JsonReader, IntegerRanges) {
    // 5000000000 is a proper integer but above the u32 maximum of 4294967295, so the value is at
    // fault and not the type.
    EXPECT_EQ(json::read_text<std::uint32_t>("5000000000").error().message,
              "invalid value: integer `5000000000`, expected u32");
    EXPECT_EQ(*json::read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(*json::read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // This is one more than UINT64_MAX. It no longer fits a 64-bit integer and is treated as a
    // floating point number, which is why the message speaks of a type and shows rounded digits.
    EXPECT_EQ(json::read_text<std::uint64_t>("18446744073709551616").error().message,
              "invalid type: floating point `18446744073709552000.0`, expected u64");
    // For a u128 target the digits must survive exactly; a detour through double is not allowed to
    // round them.
    auto big = json::read_text<json::u128>("1700000000000000000000");
    ASSERT_TRUE(big);
    EXPECT_EQ(json::to_compact(*big).value(), "1700000000000000000000");
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
    // The backslash and the quote check escaping inside values, and the empty note checks that
    // null is written out.
    Outer value{"1.0", std::nullopt, {{"a\\b", "x\"y", 3, false}}, true};
    EXPECT_EQ(
        json::to_compact(value).value(),
        R"({"version":"1.0","note":null,"files":[{"path":"a\\b","sha256":"x\"y","size":3,"config":false}],"flag":true})");
    EXPECT_EQ(
        json::to_pretty(value).value(),
        "{\n  \"version\": \"1.0\",\n  \"note\": null,\n  \"files\": [\n    {\n      \"path\": "
        "\"a\\\\b\",\n      \"sha256\": \"x\\\"y\",\n      \"size\": 3,\n      \"config\": "
        "false\n    }\n  ],\n  \"flag\": true\n}");
    // An empty list stays "[]" on one line in the pretty layout.
    Outer empty{};
    EXPECT_EQ(json::to_pretty(empty).value(),
              "{\n  \"version\": \"\",\n  \"note\": null,\n  \"files\": [],\n  \"flag\": false\n}");
    EXPECT_EQ(json::to_compact(std::string("\x01\x1f\x7f\xc3\xa9")).value(),
              "\"\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(JsonWriter, NumbersUseTheShortestRoundTripText) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep ".0" so that they read back as floating point. The rows also fix where
    // the exponent form appears: 0.00001 is written plainly and 1.5e-7 is not, and 1e16 already
    // uses an exponent.
    for (auto [value, text] :
         {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{1e21, "1e21"},
          Case{1.5e-7, "1.5e-7"}, Case{123456.789, "123456.789"}, Case{0.00001, "0.00001"},
          Case{1e16, "1e16"}, Case{0.0, "0.0"}}) {
        EXPECT_EQ(json::to_compact(value).value(), text);
    }
    // A float gets the shortest text that identifies it as a float. Widened to double first, the
    // same value would need more digits than 23.333334.
    EXPECT_EQ(json::to_compact(5.0f + 55.0f * (1.0f / 3.0f)).value(), "23.333334");
    EXPECT_EQ(json::to_compact(60.0f).value(), "60.0");
    EXPECT_EQ(json::to_compact(12.5f).value(), "12.5");
}

TEST(JsonWriter, GenericValuesKeepTheirKeyOrder) {
    // nlohmann::json sorts its keys by byte value, so "B" comes before "a". The ordered variant
    // keeps insertion order, and the writer follows whichever order the value has.
    auto sorted = nlohmann::json::parse(R"({"b":1,"a":[true,null,2.5],"B":{}})");
    EXPECT_EQ(json::to_compact(sorted).value(), R"({"B":{},"a":[true,null,2.5],"b":1})");
    nlohmann::ordered_json ordered;
    ordered["status"] = 200;
    ordered["body"] = sorted;
    EXPECT_EQ(json::to_compact(ordered).value(),
              R"({"status":200,"body":{"B":{},"a":[true,null,2.5],"b":1}})");
}

}  // namespace
}  // namespace talvorn

namespace talvorn {
namespace {

// A document the reader would refuse is never written: a key or a value that is not UTF-8 fails
// the whole document, so a later save cannot turn a stored file into one that reads as empty.
TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
    // The first entry is fine and the second has a bad byte in its key; the result must be an
    // error, not a document with one entry left out.
    std::map<std::string, Inner> state = {{"Mod.utoc", {"a", "x", 1, false}},
                                          {"Mod\xff.utoc", {"b", "y", 2, true}}};
    auto refused = json::to_pretty(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), R"(key "Mod\xff.utoc" is not valid UTF-8)");

    // C3 starts a two-byte sequence that never gets its second byte. The message says "string" for
    // a value and "key" for a key, with the bad bytes shown as \x escapes.
    Outer value{"1", std::string("caf\xc3"), {}, false};
    EXPECT_EQ(json::to_compact(value).error().message, R"(string "caf\xc3" is not valid UTF-8)");
    // These three bytes encode the surrogate U+D800, which UTF-8 does not permit although the bit
    // pattern looks regular.
    EXPECT_EQ(json::to_compact(std::vector<std::string>{"ok", "\xed\xa0\x80"}).error().message,
              R"(string "\xed\xa0\x80" is not valid UTF-8)");
    // C0 AF is an overlong spelling of "/", refused in generic values just as in typed ones.
    nlohmann::json generic = {{"name", "\xc0\xaf"}};
    EXPECT_FALSE(json::to_compact(generic));

    // The first refusal is the one reported.
    json::Writer w(false);
    // The writer can be called on after a refusal; it holds the error until take() hands it out in
    // place of the text.
    w.begin_array();
    w.string("\x80");
    w.string("\xff");
    w.end_array();
    EXPECT_EQ(w.take().error().message, R"(string "\x80" is not valid UTF-8)");

    // What is written reads back.
    state.erase("Mod\xff.utoc");
    // The key has the same shape but a valid two-byte character, so the map can now go through
    // text and back with both entries.
    state["Mod\xc3\xa9.utoc"] = {"c", "z", 3, false};
    auto written = json::to_pretty(state);
    ASSERT_TRUE(written);
    auto back = json::read_text<std::map<std::string, Inner>>(*written);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->size(), 2u);
    EXPECT_EQ(back->at("Mod\xc3\xa9.utoc").size, 3u);
}

TEST(JsonWriter, ShownPayloadsCarryTheLossyText) {
    // This form cannot fail: it returns the text directly, with U+FFFD for the bad byte. The
    // literal is split because "\xff" followed by b would be read as one longer hex escape.
    EXPECT_EQ(json::to_compact_lossy(std::vector<std::string>{"a\xff"
                                                              "b",
                                                              "ok"}),
              "[\"a\xef\xbf\xbd"
              "b\",\"ok\"]");
    // Keys are replaced in the same way as values, so the original bytes cannot be recovered from
    // this text.
    EXPECT_EQ(json::to_compact_lossy(std::map<std::string, int>{{"\xc3", 1}}),
              "{\"\xef\xbf\xbd\":1}");
}

}  // namespace
}  // namespace talvorn
