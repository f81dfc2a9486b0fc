/*
 * Checks how a dump's header, directory and streams are read into MinidumpInfo, and which error
 * each malformed input gives. The tests build a dump with DumpWriter, overwrite fields at offsets
 * taken from the returned Placed values, and parse the bytes from memory. Many cases come in pairs
 * on both sides of a limit, so a check that is off by one fails one of them. Others use sources
 * that record their reads or fail them, to pin down what the parser asks for and how it reports
 * errors.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace talvorn::minidump {
namespace {

using test::Bytes;
using test::DumpWriter;

tl::expected<MinidumpInfo, MinidumpError> parse(const Bytes& bytes) {
    MemorySource source(bytes);
    return parse_minidump_streams(source);
}

// Gives "ok" or the error's text, so that a table of cases can hold both outcomes in one string.
std::string parse_text(const Bytes& bytes) {
    auto info = parse(bytes);
    return info ? "ok" : info.error().text;
}

TEST(Parse, ReadsEveryList) {
    DumpWriter w(7);
    w.stream(0, 7, Bytes(56, 0x11));  // SystemInfoStream, kept as it is
    const auto exc = w.exception(1, 0xC0000005, 0x7FF6'1234'5678);
    const auto mods = w.module_list(2, {{0x1'4000'0000, 0x20'0000, u"C:\\Game\\Duvivorar.exe"},
                                        {0x7FFA'0000'0000, 0x1000, u"ntdll.dll"}});
    const auto threads = w.thread_list(3, {{0xA000, Bytes(64, 1)}, {0xB000, {}}});
    const auto memory = w.memory_list(4, {{0xA010, Bytes(16, 2)}, {0xF000, Bytes(8, 3)}});
    const auto block = w.memory64_list(5, {{0x10000, Bytes(40, 4)}, {0x20000, Bytes(24, 5)}});
    // A second module list is ignored: only the first of each type counts.
    w.module_list(6, {{1, 1, u"ignored"}});

    auto info = parse(w.bytes());
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->directory_rva, 32u);
    ASSERT_EQ(info->streams.size(), 7u);
    // The values are the entry's place in the directory, its type, its data size and its offset.
    EXPECT_EQ(info->streams[1], (StreamEntry{1, 6, 168, exc.rva}));
    EXPECT_EQ(info->streams[6].index, 6u);
    EXPECT_EQ(info->exception, (ExceptionInfo{0xC0000005, 0x7FF6'1234'5678}));
    ASSERT_EQ(info->modules.size(), 2u);
    EXPECT_EQ(info->modules[0],
              (ModuleEntry{"C:\\Game\\Duvivorar.exe", 0x1'4000'0000, 0x20'0000, mods.items[0]}));
    EXPECT_EQ(info->modules[1].name, "ntdll.dll");
    // A stack of size 0 still gets its entry, so the threads keep their number and order.
    EXPECT_EQ(info->threads, (std::vector<ThreadStack>{{0xA000, 64, threads.items[0]},
                                                       {0xB000, 0, threads.items[1]}}));
    EXPECT_EQ(info->memory, (std::vector<MemoryRange>{{0xA010, 16, memory.items[0]},
                                                      {0xF000, 8, memory.items[1]}}));
    // The sizes add up to 40 + 24 = 64, counted from the block's first byte.
    EXPECT_EQ(info->memory64, (Memory64Info{block.items[0], 64}));
}

TEST(Parse, HeaderAndDirectory) {
    // One byte less than the header.
    EXPECT_EQ(parse_text(Bytes(31, 0)), "failed to fill whole buffer");
    auto not_mdmp = DumpWriter(0).bytes();
    not_mdmp[0] = 'X';
    EXPECT_EQ(parse_text(not_mdmp), "not a minidump");

    // 1024 streams is the largest count accepted.
    EXPECT_EQ(parse_text(DumpWriter(1024).bytes()), "ok");
    EXPECT_EQ(parse(DumpWriter(1024).bytes())->streams.size(), 1024u);
    EXPECT_EQ(parse_text(DumpWriter(1025).bytes()), "too many streams");

    auto empty = parse(DumpWriter(0).bytes());
    ASSERT_TRUE(empty);
    MinidumpInfo nothing;
    nothing.directory_rva = 32;
    EXPECT_EQ(*empty, nothing);

    // A directory that lies past the end of the file.
    auto cut = DumpWriter(3).bytes();
    // Three entries of 12 bytes need 36, so this cuts the last byte of the directory.
    cut.resize(32 + 35);
    EXPECT_EQ(parse(cut).error(), end_of_file_error());

    // Without streams the directory is never there to read, wherever it is said to lie.
    for (std::uint32_t rva : {33u, 0xFFFF'FFF0u}) {
        DumpWriter none(0);
        none.put_u32(12, rva);
        auto read = parse(none.bytes());
        ASSERT_TRUE(read) << rva << ": " << read.error().text;
        nothing.directory_rva = rva;
        EXPECT_EQ(*read, nothing);
        const auto slimmed = test::slim_checked(none.bytes());
        // The slimmer has to accept the odd directory offset too: nothing is planned, and the copy
        // equals the input.
        EXPECT_EQ(slimmed.plan, SlimPlan{});
        EXPECT_EQ(slimmed.copy, none.bytes());
    }
}

TEST(Parse, ExceptionNeedsThirtyTwoBytes) {
    DumpWriter short_first(3);
    short_first.set_entry(0, 6, 0, 0);  // size 0: passed over
    // This is the first exception stream with data, so it is the one chosen. At 31 bytes it is too
    // short, and the valid one after it isn't used in its place.
    short_first.exception(1, 0xE06D7363, 0x1234, 31);
    short_first.exception(2, 0xC0000005, 0x5678, 200);
    EXPECT_EQ(parse(short_first.bytes())->exception, std::nullopt);

    DumpWriter exact(1);
    exact.exception(0, 0xC0000094, 0x9999, 32);
    EXPECT_EQ(parse(exact.bytes())->exception, (ExceptionInfo{0xC0000094, 0x9999}));
}

// Each list is read when its stream holds exactly its records and refused when it holds one
// byte less.
TEST(Parse, ListSizesAgainstTheirStreams) {
    const struct {
        const char* what;
        std::uint32_t type;
        std::uint32_t record;
        const char* overrun;
    } lists[] = {
        {"modules", 4, 108, "module list overruns its stream"},
        {"threads", 3, 48, "thread list overruns its stream"},
        {"memory", 5, 16, "memory list overruns its stream"},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.what);
        for (std::uint32_t count : {0u, 1u, 3u}) {
            DumpWriter w(1);
            Bytes data(4 + list.record * count, 0);
            // The count is little-endian and the data starts as zeros, so setting the low byte is
            // enough.
            data[0] = static_cast<std::uint8_t>(count);
            const auto placed = w.stream(0, list.type, data);
            EXPECT_EQ(parse_text(w.bytes()), "ok");
            // For three modules this claims 327 bytes where 4 + 3 * 108 = 328 are needed; for a
            // count of 0 it leaves 3 bytes, less than the count field itself.
            w.set_entry(0, list.type, static_cast<std::uint32_t>(data.size() - 1), placed.rva);
            EXPECT_EQ(parse_text(w.bytes()), list.overrun) << count;
        }
        // A count whose records would take more bytes than a stream can hold.
        DumpWriter huge(1);
        Bytes data(4, 0xFF);
        huge.stream(0, list.type, data);
        // The product must be taken in more than 32 bits. For 16-byte records, 0xFFFFFFFF * 16 + 4
        // would wrap to 0xFFFFFFF4, which is below the claimed size and would pass as a list that
        // fits.
        huge.set_entry(0, list.type, 0xFFFFFFFF, huge.bytes().size() - 4);
        EXPECT_EQ(parse_text(huge.bytes()), list.overrun);
    }

    DumpWriter small64(1);
    // Shorter than the 16-byte head, the stream counts as absent instead of failing the dump,
    // whatever its bytes say.
    small64.stream(0, 9, Bytes(8, 0xFF));
    EXPECT_EQ(parse(small64.bytes())->memory64, std::nullopt);

    DumpWriter one_short(1);
    Bytes head(16, 0);
    head[0] = 1;
    one_short.stream(0, 9, head);
    EXPECT_EQ(parse_text(one_short.bytes()), "memory64 list overruns its stream");
}

TEST(Parse, ModuleNames) {
    DumpWriter w(1);
    const auto mods = w.module_list(0, {{1, 1, u"abcd"},
                                        {2, 2, u"x\xD800y"},
                                        {3, 3, u"\U0001F600!"},
                                        {4, 4, u"long"},
                                        {5, 5, u"max"},
                                        {6, 6, u"gone"}});
    w.put_u32(mods.items[0], 9);  // 9 bytes: the odd last byte is dropped
    // One byte above the 65,536 that a name may take, so the name reads as empty and the module
    // stays in the list.
    w.put_u32(mods.items[3], 65537);
    const auto max_name = w.append(Bytes(4 + 65536, 0x41));
    w.put_u32(max_name, 65536);
    // A module record holds its name's offset at 20; this is the fifth record, at 4 + 108 * 4.
    w.put_u32(mods.rva + 4 + 108 * 4 + 20, max_name);
    w.put_u32(mods.rva + 4 + 108 * 5 + 20, 0xFFFFFF00);  // name past the end of the file

    auto info = parse(w.bytes());
    ASSERT_TRUE(info) << info.error().text;
    ASSERT_EQ(info->modules.size(), 6u);
    EXPECT_EQ(info->modules[0].name, "abcd");
    // The lone surrogate becomes U+FFFD, three bytes in UTF-8.
    EXPECT_EQ(info->modules[1].name, "x\xEF\xBF\xBDy");
    EXPECT_EQ(info->modules[2].name, "\xF0\x9F\x98\x80!");
    EXPECT_EQ(info->modules[3].name, "");
    EXPECT_EQ(info->modules[4].name.size(), 32768u * 3);  // 32,768 units of U+4141
    EXPECT_EQ(info->modules[4].name.substr(0, 3), "\xE4\x85\x81");
    // A name that can't be read costs only the name: the parse succeeds and the record's other
    // fields are kept.
    EXPECT_EQ(info->modules[5].name, "");
    EXPECT_EQ(info->modules[5].base, 6u);
}

// Counts and sizes from the file are checked against the file before anything is read or
// allocated for them: a huge claim in a small file fails with the end-of-file error, and no read
// is ever asked past the end of the source.
TEST(Parse, ClaimsBeyondTheFileFailBeforeAnyRead) {
    // Each count is chosen so that its records still fit a stream of 0xFFFFFFFF bytes; otherwise
    // the overrun error would come first. For the memory list, 0x0FFFFFFF * 16 + 4 =
    // 4,294,967,284, just under 4,294,967,295.
    const struct {
        const char* what;
        std::uint32_t type;
        Bytes head;
    } claims[] = {
        {"modules", 4, {0xFF, 0xFF, 0xFF, 0x00}},
        {"threads", 3, {0xFF, 0xFF, 0xFF, 0x00}},
        {"memory", 5, {0xFF, 0xFF, 0xFF, 0x0F}},
        {"memory64", 9, {0xF0, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& claim : claims) {
        SCOPED_TRACE(claim.what);
        DumpWriter w(1);
        const auto placed = w.stream(0, claim.type, claim.head);
        w.set_entry(0, claim.type, 0xFFFFFFFF, placed.rva);
        // Keeps the offset and length of the reads asked of it, for the check below.
        test::SpySource source(w.bytes());
        auto info = parse_minidump_streams(source);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), end_of_file_error()) << info.error().text;
        for (const auto& read : source.reads) {
            EXPECT_LE(read.offset + read.length, w.bytes().size());
        }
    }
}

// Sums that do not fit in 64 bits are overruns of the memory64 list.
TEST(Parse, Memory64SumsThatOverflow) {
    // In the last case the sizes add up to UINT64_MAX - 1, which fits, and adding the base of 2
    // then wraps to 0, so both additions need their own check. The second case reaches UINT64_MAX
    // exactly and passes, though the file holds no such bytes: parsing checks the sums, not the
    // block's presence.
    const struct {
        const char* what;
        std::uint64_t base;
        std::uint64_t first;
        std::uint64_t second;
        const char* expected;
    } cases[] = {
        {"fits", 0x100, 0x10, 0x20, "ok"},
        {"top of the range", 0, UINT64_MAX - 1, 1, "ok"},
        {"total overflows", 0, UINT64_MAX, 1, "memory64 list overruns its stream"},
        {"base + total overflows", 2, UINT64_MAX - 1, 0, "memory64 list overruns its stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DumpWriter w(1);
        const auto placed = w.memory64_list(0, {{0, {}}, {0, {}}});
        // The head holds the count at 0 and the base offset at 8; the 16-byte descriptors follow
        // from 16.
        w.put_u64(placed.rva + 8, c.base);
        w.put_u64(placed.rva + 16 + 8, c.first);
        w.put_u64(placed.rva + 32 + 8, c.second);
        EXPECT_EQ(parse_text(w.bytes()), c.expected);
    }
}

TEST(Parse, SourceFailuresPassThrough) {
    // The size is reported without error so that the parser goes on to a read, and it is the
    // read's error that must come back with its kind and text unchanged.
    class Failing final : public ByteSource {
      public:
        tl::expected<std::uint64_t, MinidumpError> size() override { return 4096; }
        tl::expected<std::size_t, MinidumpError> read_at(std::uint64_t,
                                                         std::span<std::uint8_t>) override {
            return tl::unexpected(io_error("Input/output error (os error 5)"));
        }
    } failing;
    EXPECT_EQ(parse_minidump_streams(failing).error(),
              (MinidumpError{ErrorKind::io, "Input/output error (os error 5)"}));
}

}  // namespace
}  // namespace talvorn::minidump
