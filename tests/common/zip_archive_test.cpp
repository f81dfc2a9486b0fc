#include "talvorn/common/zip_archive.hpp"

#include <clocale>
#include <ctime>
#include <filesystem>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "support/zip_bytes.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::zip {
namespace {

using ::testing::HasSubstr;

// The contents that fixtures/zip/make_fixtures.py puts into every tool-made archive.
std::string hello_text() {
    std::string text;
    for (int i = 0; i < 64; ++i)
        text += "Hello from the fixture.\n";
    return text;
}

std::string data_bytes() {
    std::string bytes(3000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 31 + 7) % 251);
    return bytes;
}

std::vector<std::uint8_t> fixture(const std::string& name) {
    const std::string bytes = testing::read_file("fixtures/zip/" + name);
    return {bytes.begin(), bytes.end()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Every member's bytes in order, or the first error.
tl::expected<std::vector<std::string>, std::string> read_all(Reader& reader,
                                                             std::uint64_t limit = 1 << 20) {
    std::vector<std::string> members;
    for (;;) {
        auto member = reader.next(limit);
        if (!member) return tl::make_unexpected(member.error());
        if (!*member) return members;
        EXPECT_EQ((*member)->index, members.size());
        members.push_back(as_text((*member)->bytes));
    }
}

// Where the reader takes the archive from: the bytes in memory, or a file holding them.
enum class Source { memory, file };

// Opens archive bytes from the source asked for. For a file, each call writes a new one, and a
// reader still open on an earlier one keeps reading that one.
class SourceOpener {
  public:
    tl::expected<Reader, std::string> open(Source source, std::span<const std::uint8_t> bytes) {
        if (source == Source::memory) return Reader::open(bytes);
        return Reader::open_file(file_of(bytes));
    }

    std::filesystem::path file_of(std::span<const std::uint8_t> bytes) {
        const auto next = dir_ / "next.zip";
        testing::write_file(next, std::string(bytes.begin(), bytes.end()));
        const auto path = dir_ / "archive.zip";
        std::filesystem::rename(next, path);
        return path;
    }

  private:
    testing::TempDir dir_;
};

// Every reader test runs over both sources, which must agree in everything they answer.
class ZipReader : public ::testing::TestWithParam<Source> {
  protected:
    tl::expected<Reader, std::string> open(std::span<const std::uint8_t> bytes) {
        return opener_.open(GetParam(), bytes);
    }
    SourceOpener opener_;
};

std::string source_name(const ::testing::TestParamInfo<Source>& info) {
    return info.param == Source::memory ? "memory" : "file";
}

INSTANTIATE_TEST_SUITE_P(Sources, ZipReader, ::testing::Values(Source::memory, Source::file),
                         source_name);

TEST_P(ZipReader, ArchivesOfEveryToolAndMethod) {
    struct Case {
        const char* file;
        std::uint16_t method;
    };
    for (auto [file, method] : {
             Case{"info_zip_stored.zip", 0},
             Case{"info_zip_deflate.zip", 8},
             Case{"info_zip_bzip2.zip", 12},
             Case{"bsdtar_stored.zip", 0},
             Case{"bsdtar_deflate.zip", 8},
             Case{"python_stored.zip", 0},
             Case{"python_deflate.zip", 8},
             Case{"python_bzip2.zip", 12},
             Case{"python_lzma.zip", 14},
             Case{"hand_xz.zip", 95},
             Case{"hand_zstd.zip", 93},
         }) {
        SCOPED_TRACE(file);
        const auto bytes = fixture(file);
        auto reader = open(bytes);
        ASSERT_TRUE(reader) << reader.error();

        // The whole list is there before any member is read.
        const auto& entries = reader->entries();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, "hello.txt");
        EXPECT_FALSE(entries[0].is_directory);
        EXPECT_EQ(entries[0].size, 1536u);
        EXPECT_EQ(entries[0].method, method);
        EXPECT_EQ(entries[1].name, "dir/");
        EXPECT_TRUE(entries[1].is_directory);
        EXPECT_EQ(entries[2].name, "dir/data.bin");
        EXPECT_EQ(entries[2].size, 3000u);
        EXPECT_EQ(entries[2].method, method);
        EXPECT_FALSE(entries[2].encrypted);

        auto members = read_all(*reader);
        ASSERT_TRUE(members) << members.error();
        EXPECT_EQ(*members, (std::vector<std::string>{hello_text(), "", data_bytes()}));
        // The end stays the end.
        auto after = reader->next(1 << 20);
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
}

TEST_P(ZipReader, Zip64RecordsGiveTheSizesAndOffsets) {
    const auto bytes = fixture("hand_zip64.zip");
    auto reader = open(bytes);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ(reader->entries().size(), 2u);
    EXPECT_EQ(reader->entries()[1].name, "dir/data.bin");
    EXPECT_EQ(reader->entries()[1].size, 3000u);
    auto members = read_all(*reader);
    ASSERT_TRUE(members) << members.error();
    EXPECT_EQ(*members, (std::vector<std::string>{hello_text(), data_bytes()}));
}

TEST_P(ZipReader, NamesKeepTheirStoredBytesUnderAnyLocale) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        ASSERT_TRUE(std::setlocale(LC_ALL, locale));
        struct Case {
            const char* file;
            std::string name;
            const char* contents;
        };
        for (const auto& c : {Case{"info_zip_latin1_name.zip", "caf\xe9.txt", "latin-1 name\n"},
                              Case{"python_utf8_name.zip", "caf\xc3\xa9.txt", "utf-8 name\n"}}) {
            const auto bytes = fixture(c.file);
            auto reader = open(bytes);
            ASSERT_TRUE(reader) << reader.error();
            ASSERT_EQ(reader->entries().size(), 1u);
            EXPECT_EQ(reader->entries()[0].name, c.name) << c.file;
            auto members = read_all(*reader);
            ASSERT_TRUE(members) << members.error();
            EXPECT_EQ(*members, std::vector<std::string>{c.contents});
        }
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST_P(ZipReader, FaultyArchivesAndMembersFailWithTextsThatSaySo) {
    struct Case {
        const char* file;
        std::uint64_t limit;
        const char* open_error;  // null: opens, and reading fails
        const char* read_error;
        bool member_unopened = false;  // the member fails before its bytes are read
    };
    for (auto [file, limit, open_error, read_error, member_unopened] : {
             Case{"truncated.zip", 1 << 20, "truncated one: no end of central directory record",
                  nullptr},
             Case{"shared_local_header.zip", 1 << 20, "two entries share one local header",
                  nullptr},
             Case{"bad_crc.zip", 1 << 20, nullptr, "entry hello.txt: ZIP bad CRC"},
             Case{"info_zip_encrypted.zip", 1 << 20, nullptr,
                  "entry hello.txt: encrypted entries are not supported", true},
             Case{"unsupported_method.zip", 1 << 20, nullptr,
                  "entry deflate64.bin: unsupported compression method 9", true},
             Case{"info_zip_symlink.zip", 1 << 20, nullptr,
                  "entry link.txt: symbolic links are not supported", true},
             // Declares 100 bytes, inflates to 2,000,000: stopped past the declared size, under
             // a tight cap and under a loose one alike.
             Case{"lying_size.zip", 1000, nullptr,
                  "entry small.txt: holds more than the 100 bytes it declares"},
             Case{"lying_size.zip", 4 << 20, nullptr,
                  "entry small.txt: holds more than the 100 bytes it declares"},
             // The decoder would reserve whatever dictionary the unchecked header asks for.
             Case{"lzma_large_dictionary.zip", 1 << 20, nullptr,
                  "entry hello.txt: LZMA dictionary of 1610612736 bytes is larger than the limit "
                  "of 134217728",
                  true},
             Case{"python_deflate.zip", 100, nullptr,
                  "entry hello.txt: declares 1536 bytes, more than the limit of 100", true},
             // libarchive refuses the member without an error text of its own.
             Case{"local_method_ffff.zip", 1 << 20, nullptr, "the ZIP reader gave no reason", true},
         }) {
        SCOPED_TRACE(file);
        const auto bytes = fixture(file);
        auto reader = open(bytes);
        if (open_error) {
            ASSERT_FALSE(reader);
            EXPECT_THAT(reader.error(), HasSubstr(open_error));
            continue;
        }
        ASSERT_TRUE(reader) << reader.error();
        auto members = read_all(*reader, limit);
        ASSERT_FALSE(members);
        EXPECT_THAT(members.error(), HasSubstr(read_error));
        EXPECT_EQ(reader->failed_opening(), member_unopened);
        // The error sticks.
        auto again = reader->next(limit);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), members.error());
    }
}

TEST_P(ZipReader, MembersStreamPieceByPieceOrAreSkipped) {
    // Pieces arrive in order and add up to the member; a skipped member is not decoded, so its
    // bad CRC goes unnoticed, while its header checks still hold.
    {
        const auto bytes = fixture("info_zip_deflate.zip");
        auto reader = open(bytes);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->skip().value(), 0u);
        ASSERT_EQ(reader->skip().value(), 1u);
        std::string data;
        std::size_t pieces = 0;
        auto index = reader->next_to(1 << 20, [&](std::span<const std::uint8_t> piece) {
            ++pieces;
            EXPECT_LE(piece.size(), 64u * 1024);
            data.append(piece.begin(), piece.end());
            return tl::expected<void, std::string>{};
        });
        ASSERT_TRUE(index) << index.error();
        EXPECT_EQ(*index, 2u);
        EXPECT_EQ(data, data_bytes());
        EXPECT_GE(pieces, 1u);
        EXPECT_EQ(reader->skip().value(), std::nullopt);
    }
    {
        const auto bytes = fixture("bad_crc.zip");
        auto reader = open(bytes);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->skip().value(), 0u);
    }
    {
        const auto bytes = fixture("info_zip_encrypted.zip");
        auto reader = open(bytes);
        ASSERT_TRUE(reader);
        EXPECT_THAT(reader->skip().error(), HasSubstr("encrypted entries are not supported"));
    }
    // A sink's error ends the reading and sticks.
    {
        const auto bytes = fixture("info_zip_deflate.zip");
        auto reader = open(bytes);
        ASSERT_TRUE(reader);
        auto refused = reader->next_to(1 << 20, [](std::span<const std::uint8_t>) {
            return tl::expected<void, std::string>(tl::make_unexpected(std::string("disk full")));
        });
        EXPECT_EQ(refused.error(), "disk full");
        EXPECT_EQ(reader->skip().error(), "disk full");
    }
    // Past the declared size the sink sees the byte that passes it, then the reader refuses.
    {
        const auto bytes = fixture("lying_size.zip");
        auto reader = open(bytes);
        ASSERT_TRUE(reader);
        std::uint64_t seen = 0;
        auto index = reader->next_to(1000, [&](std::span<const std::uint8_t> piece) {
            seen += piece.size();
            return tl::expected<void, std::string>{};
        });
        EXPECT_THAT(index.error(), HasSubstr("holds more than the 100 bytes it declares"));
        EXPECT_EQ(seen, 101u);
    }
}

// A member declaring 1,000 bytes that inflates to 16 MiB is refused once it passes 1,000 bytes,
// however large the caller's limit, so it never costs more than its declared size; one that
// inflates to less than it declares is refused at its end with libarchive's text, without the
// line break libarchive ends it with.
TEST_P(ZipReader, AMemberIsStoppedWhereItPassesItsDeclaredSize) {
    const auto big = write_archive({{"big.bin", std::vector<std::uint8_t>(16 << 20, 'x')}});
    ASSERT_TRUE(big) << big.error();
    const auto lying = testing::with_declared_size(*big, 1000);
    for (const std::uint64_t limit : {std::uint64_t(2000), std::uint64_t(1) << 30}) {
        SCOPED_TRACE(limit);
        auto reader = open(lying);
        ASSERT_TRUE(reader) << reader.error();
        EXPECT_EQ(reader->entries().at(0).size, 1000u);
        std::uint64_t seen = 0;
        auto index = reader->next_to(limit, [&](std::span<const std::uint8_t> piece) {
            seen += piece.size();
            return tl::expected<void, std::string>{};
        });
        ASSERT_FALSE(index);
        EXPECT_EQ(index.error(), "entry big.bin: holds more than the 1000 bytes it declares");
        EXPECT_EQ(seen, 1001u);
        EXPECT_FALSE(reader->failed_opening());
    }

    const auto small = write_archive({{"small.bin", std::vector<std::uint8_t>(5000, 'y')}});
    ASSERT_TRUE(small) << small.error();
    const auto short_member = testing::with_declared_size(*small, 6000);
    auto reader = open(short_member);
    ASSERT_TRUE(reader) << reader.error();
    auto member = reader->next(1 << 20);
    ASSERT_FALSE(member);
    EXPECT_THAT(member.error(), ::testing::StartsWith("entry small.bin: "));
    EXPECT_FALSE(member.error().ends_with('\n')) << member.error();
}

TEST_P(ZipReader, NamesInErrorTextsStayValidUtf8) {
    // The Latin-1 name under a cap its member passes.
    const auto bytes = fixture("info_zip_latin1_name.zip");
    auto reader = open(bytes);
    ASSERT_TRUE(reader);
    auto member = reader->next(5);
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error(), "entry caf\\xe9.txt: declares 13 bytes, more than the limit of 5");
}

// The sweep runs once per archive, as a test of its own, so that ctest spreads the archives
// over the cores (each one is thousands of reads under the sanitizers).
class ZipReaderSweep : public ::testing::TestWithParam<std::tuple<const char*, Source>> {
  protected:
    tl::expected<Reader, std::string> open(std::span<const std::uint8_t> bytes) {
        return opener_.open(std::get<1>(GetParam()), bytes);
    }
    SourceOpener opener_;
};

TEST_P(ZipReaderSweep, EveryPrefixAndEverySingleByteChangeIsHandled) {
    const char* file = std::get<0>(GetParam());
    const auto whole = fixture(file);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + std::ptrdiff_t(length));
        EXPECT_FALSE(open(prefix)) << length;
    }

    auto reader = open(whole);
    ASSERT_TRUE(reader);
    auto original = read_all(*reader);
    ASSERT_TRUE(original);
    // A changed byte may go unnoticed (in a date, say), but what is read must then be the
    // original members: a change to their bytes fails the CRC, a change to a size or count
    // fails the match between the central directory and the members.
    for (std::size_t at = 0; at < whole.size(); ++at) {
        std::vector<std::uint8_t> changed = whole;
        changed[at] ^= 0x5a;
        auto changed_reader = open(changed);
        if (!changed_reader) continue;
        auto members = read_all(*changed_reader);
        if (members) {
            EXPECT_EQ(*members, *original) << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipReaderSweep,
                         ::testing::Combine(::testing::Values("info_zip_deflate.zip",
                                                              "python_bzip2.zip", "python_lzma.zip",
                                                              "hand_xz.zip", "hand_zstd.zip",
                                                              "hand_zip64.zip"),
                                            ::testing::Values(Source::memory, Source::file)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, Source>>& info) {
                             std::string name = std::get<0>(info.param);
                             return name.substr(0, name.find('.')) +
                                    (std::get<1>(info.param) == Source::memory ? "_memory"
                                                                               : "_file");
                         });

// A file that is not there fails with the I/O text. An open archive keeps reading the file it
// opened, also once its name is gone; one cut short under the reader fails the member that
// reaches past the new end, saying so, and that error sticks.
TEST(ZipFileReader, AMissingOrShortenedFileFailsWithATextThatSaysSo) {
    testing::TempDir dir;
    EXPECT_EQ(Reader::open_file(dir / "missing.zip").error(),
              "cannot open the ZIP archive: No such file or directory (os error 2)");

    const auto bytes = fixture("info_zip_stored.zip");
    const auto path = dir / "archive.zip";
    testing::write_file(path, std::string(bytes.begin(), bytes.end()));
    {
        auto reader = Reader::open_file(path);
        ASSERT_TRUE(reader) << reader.error();
        std::filesystem::remove(path);
        auto members = read_all(*reader);
        ASSERT_TRUE(members) << members.error();
        EXPECT_EQ(*members, (std::vector<std::string>{hello_text(), "", data_bytes()}));
    }

    // Two members larger than the pieces the file is read in.
    const std::vector<std::uint8_t> piece_of(300 * 1024, 'a'), other(300 * 1024, 'b');
    auto large = write_archive(
        {{"a.bin", piece_of, Compression::stored}, {"b.bin", other, Compression::stored}});
    ASSERT_TRUE(large) << large.error();
    testing::write_file(path, std::string(large->begin(), large->end()));
    auto reader = Reader::open_file(path);
    ASSERT_TRUE(reader) << reader.error();
    auto first = reader->next(1 << 20);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    EXPECT_EQ((*first)->bytes, piece_of);
    // Into the second member's data.
    std::filesystem::resize_file(path, 400 * 1024);
    auto cut = reader->next(1 << 20);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(),
              "entry b.bin: truncated ZIP archive: the file became shorter while it was read");
    EXPECT_FALSE(reader->failed_opening());
    EXPECT_EQ(reader->next(1 << 20).error(), cut.error());
}

TEST(ZipWriter, BuildsAnArchiveTheReaderReadsBack) {
    const std::string text = hello_text();
    const std::string binary = data_bytes();
    const std::vector<NewMember> members = {
        {"report/summary.json", {text.begin(), text.end()}, Compression::deflate},
        {"report/minidump.dmp", {binary.begin(), binary.end()}, Compression::stored},
        {"report/", {}, Compression::stored},
        {"empty.txt", {}, Compression::deflate},
    };
    auto archive = write_archive(members);
    ASSERT_TRUE(archive) << archive.error();

    auto reader = Reader::open(*archive);
    ASSERT_TRUE(reader) << reader.error();
    const auto& entries = reader->entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "report/summary.json");
    EXPECT_EQ(entries[0].method, 8);
    EXPECT_LT(entries[0].compressed_size, entries[0].size);
    EXPECT_EQ(entries[1].name, "report/minidump.dmp");
    EXPECT_EQ(entries[1].method, 0);
    EXPECT_TRUE(entries[2].is_directory);
    auto read = read_all(*reader);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::vector<std::string>{text, binary, "", ""}));
}

}  // namespace
}  // namespace talvorn::zip

namespace talvorn::zip {
namespace {

TEST_P(ZipReader, AnEmptyArchiveHasNoEntries) {
    auto bytes = write_archive({});
    ASSERT_TRUE(bytes);
    auto reader = open(*bytes);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_TRUE(reader->entries().empty());
    auto member = reader->next(1024);
    ASSERT_TRUE(member);
    EXPECT_FALSE(*member);
}

}  // namespace
}  // namespace talvorn::zip

namespace talvorn::zip {
namespace {

// The file's bytes (empty when it cannot be read).
std::string file_bytes(const std::filesystem::path& path) {
    auto bytes = files::read_bytes(path);
    return bytes ? *bytes : std::string();
}

TEST(ZipFileWriter, StreamsMembersAndReplacesTheTargetOnlyWhenFinished) {
    testing::IsolatedEnv env;
    env.set("TZ", "EST5");  // the date fields must not follow the local zone
    ::tzset();
    testing::TempDir dir;
    const auto target = dir / "out.zip";
    testing::write_file(target, "old");
    const std::string binary = data_bytes();
    {
        // 2022-04-15 05:22:04 UTC.
        auto writer = FileWriter::create(target, 1'650'000'124);
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->begin("a.bin", binary.size()));
        for (std::size_t at = 0; at < binary.size(); at += 1000)
            ASSERT_TRUE(writer->write(std::string_view(binary).substr(at, 1000)));
        ASSERT_TRUE(writer->begin("b.txt", std::nullopt, Compression::stored));
        ASSERT_TRUE(writer->write(std::string_view("text")));
        EXPECT_EQ(file_bytes(target), "old");  // nothing replaced while writing
        ASSERT_TRUE(writer->finish());
        EXPECT_FALSE(writer->write(std::string_view("late")));
    }
    const std::string archive = file_bytes(target);
    const std::vector<std::uint8_t> data(archive.begin(), archive.end());
    auto reader = Reader::open(data);
    ASSERT_TRUE(reader) << reader.error();
    auto read = read_all(*reader);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::vector<std::string>{binary, "text"}));
    // The first local header's DOS time and date: 05:22:04 (seconds halved), 2022-04-15.
    ASSERT_GT(archive.size(), 14u);
    const auto u16 = [&](std::size_t at) {
        return unsigned(std::uint8_t(archive[at])) | unsigned(std::uint8_t(archive[at + 1])) << 8;
    };
    EXPECT_EQ(u16(10), (5u << 11) | (22u << 5) | 2u);
    EXPECT_EQ(u16(12), ((2022u - 1980u) << 9) | (4u << 5) | 15u);
    env.set("TZ", std::nullopt);
    ::tzset();

    {
        auto writer = FileWriter::create(target, 0);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->begin("dropped.txt"));
        ASSERT_TRUE(writer->write(std::string_view("never finished")));
    }
    EXPECT_EQ(file_bytes(target), archive);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"out.zip"});

    EXPECT_EQ(FileWriter::create(dir / "missing" / "out.zip", 0).error(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvorn::zip
