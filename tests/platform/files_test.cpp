/*
 * Checks the file helpers on real files: whole reads, reads at an offset, and the several ways of
 * writing. write_file writes the target directly, write_atomic and write_atomic_via fill a
 * temporary and rename it over the target, and NewFile takes its content in pieces until it is
 * closed. The rules tested across the writers are that a link is replaced and not written through,
 * that the requested mode is applied, and that a failed replacement keeps the old content. Tests
 * work in a TempDir, so counting its entries reveals a temporary left behind.
 */
#include "talvorn/files/files.hpp"
#include "talvorn/encoding/bytes.hpp"

#include <sys/stat.h>

#include <array>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/random_access_file.hpp"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReadTextRefusesBrokenUtf8AndReportsMissingFiles) {
    testing::TempDir dir;
    // The byte 0xff cannot occur anywhere in valid UTF-8.
    testing::write_file(dir / "bad.txt", "ok\xff");
    auto bad = files::read_text(dir / "bad.txt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
    auto missing = files::read_text(dir / "none.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// A whole read holds every byte the reads return, whether the file's size is smaller, equal or
// larger than one read, or not told at all (a process file reports none).
TEST(Files, WholeReadsHoldEveryByteWhateverSizeTheFileReports) {
    testing::TempDir dir;
    for (const std::size_t size : {0, 1, 65535, 65536, 65537, 3 * 65536 + 7}) {
        std::string bytes(size, '\0');
        // A plain i * 7 repeats every 256 bytes, so swapped or repeated blocks would go unnoticed.
        // Adding i / 251 shifts the pattern: byte 0 is 0, while byte 65536 is 261 mod 256 = 5.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        testing::write_file(dir / "f", bytes);
        auto read = files::read_bytes(dir / "f");
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, bytes) << size;
        EXPECT_EQ(files::read_bytes_no_link(dir / "f").value(), bytes) << size;
    }
    // This file has content but reports size 0, so a reader that trusted the size would return
    // nothing.
    const fs::path told_nothing = "/proc/self/cmdline";
    // Confirms the premise; without it the check below would not test a file of untold size.
    ASSERT_EQ(fs::file_size(told_nothing), 0u);
    const auto command_line = files::read_bytes(told_nothing);
    ASSERT_TRUE(command_line);
    EXPECT_NE(command_line->find("platform_tests"), std::string::npos);
}

TEST(Files, RandomAccessReadsAreShortOnlyAtTheEndAndExactReadsFailThere) {
    testing::TempDir dir;
    testing::write_file(dir / "six", "abcdef");
    auto file = files::RandomAccessFile::open(dir / "six");
    ASSERT_TRUE(file) << file.error();
    std::array<std::uint8_t, 4> out{};

    EXPECT_EQ(file->read_at(1, out).value(), 4u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "bcde");
    // Two bytes are left from offset 4 of 6. A short count is a success here, and so is the 0 for
    // an offset beyond the end.
    EXPECT_EQ(file->read_at(4, out).value(), 2u);
    EXPECT_EQ(file->read_at(9, out).value(), 0u);

    EXPECT_TRUE(file->read_exact_at(2, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "cdef");
    // At 3 there are three of the four bytes wanted, at 6 none. At the largest offset, adding the
    // length 4 would wrap round to 3, which looks like a position inside the file.
    for (std::uint64_t offset : {3ull, 6ull, ~0ull}) {
        auto past = file->read_exact_at(offset, out);
        ASSERT_FALSE(past) << offset;
        EXPECT_EQ(past.error(), "failed to fill whole buffer") << offset;
    }
    // An empty buffer is filled at once, so even this offset is no failure.
    EXPECT_TRUE(file->read_exact_at(~0ull, std::span<std::uint8_t>()));

    auto missing = files::RandomAccessFile::open(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, ReadIfExistsTellsAbsenceFromFailure) {
    testing::TempDir dir;
    // The length is passed because the literal alone would end at its embedded null. The read must
    // return all three bytes.
    testing::write_file(dir / "doc", std::string("a\0b", 3));
    fs::create_symlink(dir / "gone", dir / "dangling");
    fs::create_directories(dir / "folder");

    EXPECT_EQ(files::read_if_exists(dir / "doc").value(), std::string("a\0b", 3));
    EXPECT_EQ(files::read_if_exists(dir / "none").value(), std::nullopt);
    // Opening follows the link to a file that is not there, so this counts as absence just as a
    // missing name does.
    EXPECT_EQ(files::read_if_exists(dir / "dangling").value(), std::nullopt);
    auto folder = files::read_if_exists(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
    // A path below a regular file is reported as an error, not as absence, although nothing can
    // exist there.
    auto below_file = files::read_if_exists(dir / "doc" / "x");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().text, "Not a directory (os error 20)");
}

TEST(Files, AtomicWriteReplacesWholeAndCreateDirsMakesParents) {
    testing::TempDir dir;
    ASSERT_TRUE(files::create_dirs(dir / "a" / "b" / "c"));
    // Repeated on purpose: folders that already exist are a success.
    ASSERT_TRUE(files::create_dirs(dir / "a" / "b" / "c"));
    ASSERT_TRUE(files::write_atomic(dir / "a" / "doc.json", "first"));
    ASSERT_TRUE(files::write_atomic(dir / "a" / "doc.json", "second"));
    EXPECT_EQ(testing::read_file(dir / "a" / "doc.json"), "second");
    // Two entries, doc.json and the folder b, so neither write left its temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), {}), 2);
    // write_atomic does not create a missing parent; callers need create_dirs first.
    auto into_missing = files::write_atomic(dir / "none" / "doc.json", "x");
    ASSERT_FALSE(into_missing);
    EXPECT_EQ(into_missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, AFailedReplaceKeepsTheTargetAndLeavesNoTemporary) {
    testing::TempDir dir;
    // A folder that is not empty cannot be renamed over.
    testing::write_file(dir / "doc" / "inside", "kept");
    auto refused = files::write_atomic(dir / "doc", "new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
    EXPECT_EQ(testing::read_file(dir / "doc" / "inside"), "kept");
    // Only the folder "doc" remains: the temporary is removed when the rename fails.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// Each file is created with the mode asked for, whatever was there before under its name or
// under the temporary's.
TEST(Files, FilesAreCreatedWithTheirMode) {
    // Fixes the mask so that the expected modes do not depend on who runs the tests. It belongs to
    // the whole process, hence the restore at the end.
    const mode_t saved = ::umask(022);
    testing::TempDir dir;
    auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    // The mode asked for and the mode left after the mask: 0666 without the bits of 022 is 0644,
    // while 0600 loses nothing.
    struct Case {
        fs::perms mode;
        fs::perms seen;
    };
    for (auto [mode, seen] :
         {Case{files::document_mode, fs::perms(0644)},
          Case{files::executable_mode, fs::perms(0755)}, Case{files::private_mode, fs::perms(0600)},
          Case{fs::perms(0666), fs::perms(0644)}}) {
        testing::write_file(dir / "doc", "old");
        // 0640 is none of the expected modes, so a replacement that kept the old file's mode would
        // be caught.
        fs::permissions(dir / "doc", fs::perms(0640));
        ASSERT_TRUE(files::write_atomic(dir / "doc", "new", mode));
        EXPECT_EQ(mode_of(dir / "doc"), seen);

        // A leftover temporary with wide permissions. If it were reused instead of created anew,
        // its 0777 would reach the target with the rename.
        testing::write_file(dir / "doc.part", "stale");
        fs::permissions(dir / "doc.part", fs::perms(0777));
        ASSERT_TRUE(files::write_atomic_via(dir / "via", dir / "doc.part", "new", mode));
        EXPECT_EQ(mode_of(dir / "via"), seen);
        EXPECT_EQ(testing::read_file(dir / "via"), "new");

        // The mode counts when a file is created, so the one from the previous turn has to go. On
        // the first turn there is nothing to remove, which fs::remove accepts.
        fs::remove(dir / "plain");
        ASSERT_TRUE(files::write_file(dir / "plain", "new", mode));
        EXPECT_EQ(mode_of(dir / "plain"), seen);
    }
    EXPECT_FALSE(fs::exists(dir / "doc.part"));
    ::umask(saved);
}

// Writers on several threads replacing one file never share a temporary: every write succeeds,
// the file holds one writer's bytes whole, and no temporary is left.
TEST(Files, ConcurrentReplacementsNeverTearTheFile) {
    testing::TempDir dir;
    const fs::path target = dir / "state.json";
    std::set<std::string> texts;
    // Every text has its own letter and length, 20000 to 20005, so a mixture of two writers' bytes
    // or a cut text matches none of the set.
    for (int t = 0; t < 6; ++t)
        texts.insert(std::string(20000 + t, static_cast<char>('a' + t)));
    std::vector<std::thread> writers;
    // Atomic because all six threads may add to it. The threads only count failures, and the
    // assertions run after the joins.
    std::atomic<int> failures{0};
    for (const std::string& text : texts) {
        // The text is copied into the thread; target and failures are shared by reference and stay
        // valid since every thread is joined below.
        writers.emplace_back([&, text] {
            for (int i = 0; i < 15; ++i) {
                if (!files::write_atomic(target, text)) ++failures;
            }
        });
    }
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(texts.count(testing::read_file(target)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(Files, PlainWriteCreatesOrTruncates) {
    testing::TempDir dir;
    ASSERT_TRUE(files::write_file(dir / "f", "longer text"));
    // Shorter than the first text: without truncation the file would read "shortr text".
    ASSERT_TRUE(files::write_file(dir / "f", "short"));
    EXPECT_EQ(testing::read_file(dir / "f"), "short");
    EXPECT_EQ(files::write_file(dir / "none" / "f", "x").error(),
              "No such file or directory (os error 2)");
}

// A file written piece by piece replaces what was there and holds the pieces in order; once
// closed it is spent.
TEST(Files, ANewFileIsWrittenPieceByPiece) {
    testing::TempDir dir;
    testing::write_file(dir / "f", "a much longer old text");
    const auto bytes = [](std::string_view text) { return bytes::as_bytes(text); };
    auto file = files::NewFile::create(dir / "f");
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write(bytes("first ")));
    // An empty piece is accepted and adds nothing.
    ASSERT_TRUE(file->write(bytes("")));
    ASSERT_TRUE(file->write(bytes("second")));
    ASSERT_TRUE(file->close(files::Flush::skip));
    EXPECT_EQ(testing::read_file(dir / "f"), "first second");
    // After a close, both another write and a second close report failure.
    EXPECT_FALSE(file->write(bytes("late")));
    EXPECT_FALSE(file->close(files::Flush::skip));
    EXPECT_EQ(files::NewFile::create(dir / "none" / "f").error(),
              "No such file or directory (os error 2)");
}

// A link at the path a file is written to, or at the temporary it is written through, is
// replaced as an entry: the file it points to keeps its bytes, and the path becomes a regular file.
TEST(Files, WritesReplaceALinkInsteadOfWritingThroughIt) {
    struct Case {
        const char* what;
        const char* link;  // the name the link takes, beside "doc.json"
        std::function<bool(const fs::path&)> write;
    };
    // The link sits at the target, at the temporary handed to write_atomic_via, or at doc.tmp, the
    // temporary write_handoff uses without being told its name.
    const std::vector<Case> cases{
        {"plain write", "doc.json",
         [](const fs::path& p) { return bool(files::write_file(p, "new")); }},
        {"atomic write", "doc.json",
         [](const fs::path& p) { return bool(files::write_atomic(p, "new")); }},
        {"named temporary", "doc.part",
         [](const fs::path& p) {
             return bool(files::write_atomic_via(p, p.parent_path() / "doc.part", "new"));
         }},
        {"copy", "doc.json",
         [](const fs::path& p) {
             // The source goes beside the "game" folder, so it is not mixed up with the link's
             // target in "outside". The copy returns the bytes copied, 3 for "new".
             testing::write_file(p.parent_path().parent_path() / "source", "new");
             return files::copy_replacing(p.parent_path().parent_path() / "source", p) == 3u;
         }},
        {"file written in pieces", "doc.json",
         [](const fs::path& p) {
             auto file = files::NewFile::create(p);
             const std::string_view text = "new";
             // The chain stops at the first step that fails, and the close is part of it, since an
             // error may show up only when the data is flushed.
             return file && file->write(bytes::as_bytes(text.substr(0, 1))) &&
                    file->write(bytes::as_bytes(text.substr(1))) &&
                    file->close(files::Flush::to_disk);
         }},
        {"hand-off target", "doc.json",
         [](const fs::path& p) { return files::write_handoff(p, "new", 1, {}); }},
        {"hand-off temporary", "doc.tmp",
         [](const fs::path& p) { return files::write_handoff(p, "new", 1, {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        testing::write_file(dir / "outside" / "bashrc", "precious");
        fs::create_directories(dir / "game");
        fs::create_symlink(dir / "outside" / "bashrc", dir / "game" / c.link);
        ASSERT_TRUE(c.write(dir / "game" / "doc.json"));
        EXPECT_EQ(testing::read_file(dir / "outside" / "bashrc"), "precious");
        EXPECT_EQ(fs::symlink_status(dir / "game" / "doc.json").type(), fs::file_type::regular);
        EXPECT_EQ(testing::read_file(dir / "game" / "doc.json"), "new");
        // For the two temporaries this shows that the link was really replaced and renamed away,
        // not merely bypassed under another name.
        EXPECT_FALSE(fs::is_symlink(dir / "game" / c.link));
    }
}

}  // namespace
}  // namespace talvorn
