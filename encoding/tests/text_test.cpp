#include "talvorn/encoding/text.hpp"

#include <gtest/gtest.h>

#include "talvorn/encoding/path_text.hpp"

namespace talvorn::text {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr const char* fffd = "\xEF\xBF\xBD";

// The UTF-8 cases every decoder of the launcher met: each row gives the input, whether it is
// well-formed, its lossy form (R stands for U+FFFD) and its debug quoting.
TEST(Utf8, ValidityLossyFormAndQuoting) {
    struct Case {
        std::string_view in;
        bool valid;
        std::string_view lossy;   // 'R' = U+FFFD
        std::string_view quoted;  // without the surrounding quotes
    };
    const Case cases[] = {
        {"", true, "", ""},
        {"plain ascii", true, "plain ascii", "plain ascii"},
        {"\xC3\xA9", true, "\xC3\xA9", "\xC3\xA9"},                          // U+00E9
        {"\xE0\xA0\x80", true, "\xE0\xA0\x80", "\xE0\xA0\x80"},              // U+0800
        {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF", "\xEF\xBF\xBF"},              // U+FFFF
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        // Overlong forms: C0 and C1 never lead; E0 and F0 need a high enough second byte.
        {"\xC0\xAF", false, "RR", "\\xc0\\xaf"},
        {"\xC1\xBF", false, "RR", "\\xc1\\xbf"},
        {"\xE0\x80\x80", false, "RRR", "\\xe0\\x80\\x80"},
        {"\xE0\x9F\xBF", false, "RRR", "\\xe0\\x9f\\xbf"},
        {"\xF0\x80\x80\x80", false, "RRRR", "\\xf0\\x80\\x80\\x80"},
        {"\xF0\x8F\xBF\xBF", false, "RRRR", "\\xf0\\x8f\\xbf\\xbf"},
        // Surrogates and values past U+10FFFF.
        {"\xED\xA0\x80", false, "RRR", "\\xed\\xa0\\x80"},
        {"\xED\xBF\xBF", false, "RRR", "\\xed\\xbf\\xbf"},
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, just below them
        {"\xF4\x90\x80\x80", false, "RRRR", "\\xf4\\x90\\x80\\x80"},
        {"\xF5\x80\x80\x80", false, "RRRR", "\\xf5\\x80\\x80\\x80"},
        {"\xFF", false, "R", "\\xff"},
        // Lone continuation bytes and sequences cut short: the lead and the continuation bytes
        // still valid for it are one replacement, and decoding resumes at the byte that broke.
        {"\x80", false, "R", "\\x80"},
        {"a\xBFz", false, "aRz", "a\\xbfz"},
        {"\xE2\x82", false, "R", "\\xe2\\x82"},
        {"\xE2\x82z", false, "Rz", "\\xe2\\x82z"},
        {"\xF0\x9F\x98", false, "R", "\\xf0\\x9f\\x98"},
        {"\xF0\x9F\x98\xC3\xA9", false, "R\xC3\xA9", "\\xf0\\x9f\\x98\xC3\xA9"},
        {"\xC3", false, "R", "\\xc3"},
        {"Mod\xFF.utoc", false, "ModR.utoc", "Mod\\xff.utoc"},
    };
    for (const Case& c : cases) {
        std::string lossy;
        for (char ch : c.lossy)
            lossy += ch == 'R' ? std::string(fffd) : std::string(1, ch);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << debug_quoted(c.in);
        EXPECT_EQ(lossy_utf8(c.in), lossy) << debug_quoted(c.in);
        EXPECT_EQ(lossy_utf8(bytes_of(c.in)), lossy) << debug_quoted(c.in);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in))) << debug_quoted(c.in);
        EXPECT_EQ(debug_quoted(c.in), "\"" + std::string(c.quoted) + "\"");
        EXPECT_TRUE(is_valid_utf8(debug_quoted(c.in))) << debug_quoted(c.in);
    }
    // The ASCII fast path hands over to the full decoder at any position in a long text.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(20, 'x');
        text[at] = '\xFF';
        EXPECT_FALSE(is_valid_utf8(text)) << at;
        EXPECT_EQ(lossy_utf8(text), std::string(at, 'x') + fffd + std::string(19 - at, 'x'));
    }
}

TEST(Utf8, SequenceLengthAndZeroTerminatedSlots) {
    const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
    const std::size_t lengths[] = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0};
    for (std::size_t at = 0; at < text.size(); ++at)
        EXPECT_EQ(utf8_sequence_length(text, at), lengths[at]) << at;
    EXPECT_EQ(utf8_sequence_length(text, text.size()), 0u);

    EXPECT_EQ(zero_terminated_lossy(bytes_of(std::string_view("oodle\0\0x", 8))), "oodle");
    EXPECT_EQ(zero_terminated_lossy(bytes_of("zlib")), "zlib");
    EXPECT_EQ(zero_terminated_lossy(bytes_of(std::string_view("\xFF\0", 2))), fffd);
}

TEST(Utf16, LossyDecodingBothWays) {
    struct Case {
        std::u16string_view units;
        std::string_view utf8;
    };
    const Case cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string_view(u"\xD83D", 1), fffd},              // high surrogate, alone
        {std::u16string_view(u"\xDE00x", 2), "\xEF\xBF\xBDx"},  // low surrogate first
        {std::u16string_view(u"\xDE00\xD83D", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
        {std::u16string_view(u"\xD83Dz", 2), "\xEF\xBF\xBDz"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> le;
        for (char16_t u : c.units) {
            le.push_back(static_cast<std::uint8_t>(u));
            le.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        EXPECT_EQ(utf16le_lossy(le), c.utf8);
        le.push_back(0x41);  // an odd last byte is no unit
        EXPECT_EQ(utf16le_lossy(le), c.utf8);
        EXPECT_EQ(utf8_from_utf16(c.units), c.utf8);
    }
    EXPECT_EQ(utf16_from_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00e9\U0001F600");
    EXPECT_EQ(utf16_from_utf8("a\xFF\xE2\x82z"), u"a\uFFFD\uFFFDz");
}

TEST(DebugQuoted, EscapesWhatWouldBeAmbiguous) {
    EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
    EXPECT_EQ(debug_quoted(std::string_view("\0\x01\x1f\x7f\xc3\xa9", 6)),
              "\"\\0\\u{1}\\u{1f}\\u{7f}\xc3\xa9\"");
    EXPECT_EQ(debug_quoted(std::string_view("x\0y", 3)), R"("x\0y")");
    EXPECT_EQ(debug_quoted("\x1b[0m\x08"), R"("\u{1b}[0m\u{8}")");
    EXPECT_EQ(debug_quoted("\\xff"), R"("\\xff")");  // a written-out escape stays apart from a byte
}

TEST(EscapedName, ShowsControlsAndBrokenBytes) {
    struct Case {
        std::string raw;
        std::string shown;
    };
    for (const auto& c : {
             Case{"ue4ss/UE4SS.dll", "ue4ss/UE4SS.dll"},
             Case{std::string("dwmapi.dll\0evil", 15), "dwmapi.dll\\x00evil"},
             Case{"a\nb\r\t\x1b[31m\x7f", "a\\x0ab\\x0d\\x09\\x1b[31m\\x7f"},
             Case{"caf\xc3\xa9 \xe9", "caf\xc3\xa9 \\xe9"},  // UTF-8 kept, Latin-1 byte shown
             Case{"\xc2\x9b"
                  "2J",
                  "\\xc2\\x9b2J"},                     // a C1 control (CSI)
             Case{"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate is no UTF-8
         }) {
        EXPECT_EQ(escaped_name(c.raw), c.shown);
        EXPECT_TRUE(is_valid_utf8(escaped_name(c.raw)));
    }
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : {Case{"  a b \t\n", "a b"}, Case{"\u00a0\u3000x\u2029\u0085", "x"},
                           Case{"\u200bx", "\u200bx"}, Case{"", ""}, Case{" \u2003 ", ""}}) {
        EXPECT_EQ(trim(in), out) << in;
    }
    EXPECT_EQ(scalar_count("h\xc3\xa9\xf0\x9f\x98\x80"), 3u);
    EXPECT_TRUE(has_alphabetic("12\xc3\xa9"));
    EXPECT_FALSE(has_alphabetic("12-_ 3"));
}

TEST(Text, StripQuotesTakesEveryQuoteAtTheEndsOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : {Case{"\"C:\\Games\"", "C:\\Games"}, Case{"\"\"a\"b\"\"\"", "a\"b"},
                           Case{" \"a\" ", " \"a\" "}, Case{"\"\"\"", ""}, Case{"a", "a"}}) {
        EXPECT_EQ(strip_quotes(in), out) << in;
    }
}

TEST(Text, CollapsedWhiteSpaceAndCountedPrefixes) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : {Case{"  a \t\n b  ", "a b"}, Case{"a\u3000\u2003b\u0085", "a b"},
                           Case{"\u200bx y", "\u200bx y"}, Case{" \xff \xff\xfe ", "\xff \xff\xfe"},
                           Case{" \u00a0 ", ""}}) {
        EXPECT_EQ(collapse_white_space(in), out) << in;
    }
    EXPECT_EQ(first_scalars("a\u00e9\U0001F600z", 3), "a\u00e9\U0001F600");
    EXPECT_EQ(first_scalars("ab", 5), "ab");
    EXPECT_EQ(first_scalars("ab", 0), "");
    EXPECT_EQ(utf16_length("a\u00e9\u20ac\U0001F600"), 5u);
}

TEST(Text, FirstWordSkipsUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : {Case{"1.4 <2.0", "1.4"}, Case{"\t\u00a01.3\u2003x", "1.3"},
                           Case{"a\u200bb c", "a\u200bb"}, Case{" \u3000 ", ""}, Case{"", ""},
                           Case{"x\xff y", "x\xff"}}) {
        EXPECT_EQ(first_word(in), out) << in;
    }
}

TEST(Text, AsciiCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("MiXeD-09_\xC3\x89Z"), "mixed-09_\xC3\x89z");
    EXPECT_EQ(ascii_lower('@'), '@');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_EQ(ascii_upper('`'), '`');
    EXPECT_EQ(ascii_upper('q'), 'Q');
    EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // no case mapping beyond ASCII
    EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https://"));
    EXPECT_FALSE(ascii_istarts_with("http", "https://"));
    EXPECT_TRUE(is_ascii("plain"));
    EXPECT_FALSE(is_ascii("pl\xC3\xA4in"));
}

// Full mappings, where a letter may become several: the names hashed in UTF-16 and the map codes
// upper-cased into identifiers meet all of these.
TEST(Text, UnicodeCaseUsesTheFullRootMappings) {
    const struct {
        const char* text;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"Plain-09_z", "plain-09_z", "PLAIN-09_Z"},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // Été
        {"stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},                            // ß grows
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},  // İ: i + dot above
        {"\xCE\xA3\xCE\xBF\xCF\x82", "\xCF\x83\xCE\xBF\xCF\x82",
         "\xCE\xA3\xCE\x9F\xCE\xA3"},  // Σος
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_from_utf16(unicode_lower(utf16_from_utf8(c.text))), c.lower) << c.text;
        EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
    }
    // An unpaired surrogate is no letter: it stays where it was.
    const std::u16string lone = {u'A', char16_t(0xD800), u'B'};
    EXPECT_EQ(unicode_lower(lone), (std::u16string{u'a', char16_t(0xD800), u'b'}));
}

// Paths reach error texts and records as valid UTF-8; ordinary ones exactly as their bytes.
TEST(Text, PathTextIsTheLossyFormOfThePathBytes) {
    EXPECT_EQ(path_text("/games/Caf\xC3\xA9 Run/Paks/a b.pak"),
              "/games/Caf\xC3\xA9 Run/Paks/a b.pak");
    EXPECT_EQ(path_text(""), "");
    EXPECT_EQ(path_text("/d/\xFF\xFE"
                        "x/\xC3"),
              std::string("/d/") + fffd + fffd + "x/" + fffd);
    EXPECT_TRUE(is_valid_utf8(path_text("/\xC0\xAF/\xED\xA0\x80")));
}

}  // namespace
}  // namespace talvorn::text
