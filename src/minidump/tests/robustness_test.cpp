#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fixtures.hpp"
#include "test_support.hpp"

namespace talvorn::minidump {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

// Every prefix of a valid dump fails cleanly with the end-of-file error: the lists, names and
// stacks of a cut file are never read past its end.
TEST(Robustness, TruncationSweep) {
    const Bytes dump = test::rich_dump();
    test::slim_checked(dump);
    for (std::size_t length = 0; length < dump.size(); ++length) {
        const Bytes cut(dump.begin(), dump.begin() + length);
        test::SpySource source(cut);
        auto info = parse_minidump_streams(source);
        tl::expected<SlimPlan, MinidumpError> plan =
            info ? slim_minidump(source, *info, test::same_length_scrub)
                 : tl::unexpected(info.error());
        ASSERT_FALSE(plan) << length;
        EXPECT_EQ(plan.error(), end_of_file_error()) << length << ": " << plan.error().text;
        for (const auto& read : source.reads) {
            ASSERT_LE(read.offset + read.length, cut.size()) << length;
        }
    }
}

// The must-fail folder: each file with the error text that reading or planning gives it, as
// listed in expected.txt ("name: text").
TEST(Robustness, MustFailFolder) {
    const fs::path folder = fs::path("tests") / "must_fail";
    std::ifstream list(folder / "expected.txt");
    ASSERT_TRUE(list) << "no " << (folder / "expected.txt");
    std::map<std::string, std::string> expected;
    for (std::string line; std::getline(list, line);) {
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        expected[line.substr(0, colon)] = line.substr(colon + 2);
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == "expected.txt") continue;
        ++files;
        SCOPED_TRACE(name);
        ASSERT_TRUE(expected.count(name)) << "not listed in expected.txt";
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(test::failure_text(bytes), expected[name]);
    }
    EXPECT_EQ(files, expected.size());
    EXPECT_GE(files, 10u);
}

}  // namespace
}  // namespace talvorn::minidump
