/*
 * Checks the file-backed dump source against the in-memory one. Each test gets its own temporary
 * folder from the fixture; the first writes a dump there and carries one open source through
 * parsing, planning and writing, comparing each result with the memory run. The second checks that
 * operating-system failures come back as I/O errors with the system's text.
 */
#include "talvorn/minidump/file_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fixtures.hpp"
#include "test_support.hpp"

namespace talvorn::minidump {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

class FileSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random number and the test's name keep test processes that run at the same time out
        // of each other's folders.
        dir_ = fs::temp_directory_path() /
               ("minidump_file_test_" + std::to_string(std::random_device{}()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Reading, planning and writing from the file give what they give from memory, with one open
// file for all three calls.
TEST_F(FileSourceTest, SlimsAFileAsItSlimsMemory) {
    const Bytes dump = test::rich_dump();
    const fs::path path = dir_ / "UEMinidump.dmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(dump.data()),
               static_cast<std::streamsize>(dump.size()));
    const auto expected = test::slim_checked(dump);

    auto file = FileSource::open(path);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->size(), dump.size());
    auto info = parse_minidump_streams(*file);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, expected.info);
    auto plan = slim_minidump(*file, *info, test::same_length_scrub);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, expected.plan);
    test::VectorSink sink;
    ASSERT_TRUE(write_slim_minidump(*file, sink, *plan));
    EXPECT_EQ(sink.out, expected.copy);

    Bytes tail(100);
    // A read across the end returns the 10 bytes there are, and one past it returns 0;
    // read_dump_range wants its full length, so 11 bytes from the same place is an error.
    EXPECT_EQ(file->read_at(dump.size() - 10, tail), 10u);
    EXPECT_EQ(file->read_at(dump.size() + 10, tail), 0u);
    EXPECT_EQ(read_dump_range(*file, dump.size() - 10, 11).error(), end_of_file_error());
}

TEST_F(FileSourceTest, FailuresAreIoErrors) {
    auto missing = FileSource::open(dir_ / "absent.dmp");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (MinidumpError{ErrorKind::io, "No such file or directory (os error 2)"}));

    // Opening a folder succeeds; the failure comes with the first read.
    auto folder = FileSource::open(dir_);
    ASSERT_TRUE(folder);
    auto info = parse_minidump_streams(*folder);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::io);
    EXPECT_EQ(info.error().text, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace talvorn::minidump
