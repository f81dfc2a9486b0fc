/*
 * Pins down the edge cases of the text, file, data folder and path helpers. The text and path
 * tests run tables of inputs through one function and print the input that fails. The file tests
 * work in a temporary folder and check both what is on disk afterwards and the exact error text,
 * while the data folder test swaps the environment variables and compares the resulting path.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/files.hpp"
#include "talvorn/common/path_rules.hpp"
#include "talvorn/common/text.hpp"

namespace talvorn {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    // U+00A0, U+3000, U+2029 and U+0085 are white space in Unicode and go, while the zero width
    // space U+200B is not and stays. Text made of white space alone becomes empty.
    for (auto [in, out] : {Case{"  a b \t\n", "a b"}, Case{"\u00a0\u3000x\u2029\u0085", "x"},
                           Case{"\u200bx", "\u200bx"}, Case{"", ""}, Case{" \u2003 ", ""}}) {
        EXPECT_EQ(text::trim(in), out) << in;
    }
}

TEST(Text, FirstWordSkipsUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : {Case{"1.4 <2.0", "1.4"}, Case{"\t\u00a01.3\u2003x", "1.3"},
                           Case{"a\u200bb c", "a\u200bb"}, Case{" \u3000 ", ""}, Case{"", ""},
                           Case{"x\xff y", "x\xff"}}) {
        EXPECT_EQ(text::first_word(in), out) << in;
    }
}

TEST(Text, Utf8ValidityAndReplacement) {
    EXPECT_TRUE(text::is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
    // In order: a byte UTF-8 never uses, an overlong form of the slash, a surrogate (U+D800), a
    // value past U+10FFFF, and a sequence cut off before its last byte.
    for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
        EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
    }
    // The one bad byte becomes U+FFFD, which is EF BF BD in UTF-8. The count below is of code
    // points, not bytes: 1 + 2 + 4 bytes make 3.
    EXPECT_EQ(text::lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
    EXPECT_EQ(text::scalar_count("h\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

TEST(Files, ReadTextRefusesBrokenUtf8AndReportsMissingFiles) {
    testing::TempDir dir;
    testing::write_file(dir / "bad.txt", "ok\xff");
    auto bad = files::read_text(dir / "bad.txt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
    auto missing = files::read_text(dir / "none.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(Files, AtomicWriteReplacesWholeAndCreateDirsMakesParents) {
    testing::TempDir dir;
    ASSERT_TRUE(files::create_dirs(dir / "a" / "b" / "c"));
    // Creating folders that already exist is a success, not an error.
    ASSERT_TRUE(files::create_dirs(dir / "a" / "b" / "c"));
    ASSERT_TRUE(files::write_atomic(dir / "a" / "doc.json", "first"));
    ASSERT_TRUE(files::write_atomic(dir / "a" / "doc.json", "second"));
    EXPECT_EQ(testing::read_file(dir / "a" / "doc.json"), "second");
    // The two entries are the folder b and doc.json, so neither write left a temporary file
    // behind. The write below fails because the parent folder is not created on the way.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), {}), 2);
    auto into_missing = files::write_atomic(dir / "none" / "doc.json", "x");
    ASSERT_FALSE(into_missing);
    EXPECT_EQ(into_missing.error(), "No such file or directory (os error 2)");
}

// The file has its mode from its creation on: a private file replacing a public one, or a stale
// temporary sibling of a crashed writer, never lends it other permissions.
TEST(Files, AtomicWriteCreatesTheFileWithItsMode) {
    // The umask belongs to the whole process and limits the mode of new files, so it is fixed for
    // the test and put back at the end.
    const mode_t saved = ::umask(022);
    testing::TempDir dir;
    const auto mode_of = [](const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
    };
    ASSERT_TRUE(files::write_atomic(dir / "doc", "public"));
    EXPECT_EQ(mode_of(dir / "doc"), files::document_mode);
    ASSERT_TRUE(files::write_atomic(dir / "doc", "private", files::private_mode));
    EXPECT_EQ(mode_of(dir / "doc"), files::private_mode);

    // The temporary path is passed in by name, so a leftover can be planted there. The chmod is
    // needed because the umask of 022 keeps a newly created file from being writable by group and
    // others.
    testing::write_file(dir / "key.tmp", "stale");
    ::chmod((dir / "key.tmp").c_str(), 0666);
    ASSERT_TRUE(files::write_atomic_via(dir / "key", dir / "key.tmp", "new", files::private_mode));
    EXPECT_EQ(mode_of(dir / "key"), files::private_mode);
    EXPECT_EQ(testing::read_file(dir / "key"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "key.tmp"));
    ::umask(saved);
}

TEST(DataFolder, FollowsTheEnvironmentAndIsNotCreatedByReaders) {
    testing::IsolatedEnv env;
    EXPECT_EQ(data_dir(), env.launcher_data());
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));
    ASSERT_TRUE(ensure_data_dir());
    EXPECT_TRUE(std::filesystem::is_directory(env.launcher_data()));
    // With neither variable set there is no home to build on, and the path falls back to the
    // current folder.
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_EQ(data_dir(), std::filesystem::current_path() / "com.ketterby808.talvorn-launcher");
}

}  // namespace
}  // namespace talvorn

namespace talvorn {
namespace {

TEST(PathRules, PlainSegmentsAndRelativePaths) {
    for (const char* good : {"mod", "a.b", "Mod Name", "ü"})
        EXPECT_TRUE(is_plain_segment(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "/abs"}) {
        EXPECT_FALSE(is_plain_segment(bad)) << bad;
    }
    // The explicit length keeps the NUL inside the view; built from the pointer alone, it would
    // end after the a.
    EXPECT_FALSE(is_plain_segment(std::string_view("a\0b", 3)));
    // A single trailing slash is accepted, whereas an empty segment in the middle, as in a//b, is
    // refused.
    for (const char* good : {"ue4ss/UE4SS.dll", "a/b/c.txt", "dir/"}) {
        EXPECT_TRUE(is_safe_relative_path(good)) << good;
    }
    for (const char* bad :
         {"", "/etc/passwd", "a//b", "../x", "a/../b", "a/./b", "C:/x", "a\\b", "/"}) {
        EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
    }
    EXPECT_TRUE(text::has_alphabetic("12é"));
    EXPECT_FALSE(text::has_alphabetic("12-_ 3"));
}

}  // namespace
}  // namespace talvorn

namespace talvorn {
namespace {

TEST(Text, DebugQuotedEscapesWhatWouldBeAmbiguous) {
    EXPECT_EQ(text::debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
    // The length of 6 covers the leading NUL and the two bytes of é. Control characters without a
    // short escape are written as hex code points, and é passes through unchanged.
    EXPECT_EQ(text::debug_quoted(std::string_view("\0\x01\x1f\x7f\xc3\xa9", 6)),
              "\"\\0\\u{1}\\u{1f}\\u{7f}\xc3\xa9\"");
}

}  // namespace
}  // namespace talvorn
