/*
 * Checks what slimming keeps, zeroes and rewrites in a dump. Most tests lay out a dump whose
 * offsets are known, run it through slim_checked, and compare slices of the copy with the input,
 * with zeros or with expected text. Pieces stay at their offsets: dropped data is zeroed where it
 * lies, and a user's name is overwritten by as many underscores, so an offset taken from the
 * writer is valid in the copy too. The search for user folders is also run directly, over
 * generated bytes, and the last tests cover failures and a dump that mixes the stream types.
 */
#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"
#include "test_support.hpp"
#include "user_folder_scan.hpp"

namespace talvorn::minidump {
namespace {

using test::ascii;
using test::Bytes;
using test::DumpWriter;
using test::Memory;
using test::slice;
using test::slim_checked;
using test::utf16le;

// Needs four bytes from `at`. The top byte is widened to unsigned before the shift, since a byte
// of 0x80 or more moved by 24 would reach the sign bit of an int.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// True for no bytes at all, so a caller that expects data to be kept must not ask about an empty
// range.
bool all_zero(const Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

TEST(Slim, EmptyDirectoryCopiesTheDump) {
    DumpWriter w(0);
    // These bytes belong to no stream. Slimming removes what the directory leads to, so they stay.
    w.append(Bytes(100, 0x5A));
    const auto slimmed = slim_checked(w.bytes());
    EXPECT_EQ(slimmed.plan, SlimPlan{});
    EXPECT_EQ(slimmed.copy, w.bytes());
}

TEST(Slim, MemoryListKeepsTheRangesOverlappingAStack) {
    DumpWriter w(2);
    // Filler placed directly before the stack's bytes; the assertion below makes sure that nothing
    // lies between them, which the fourth range relies on.
    const std::uint32_t before_stack = w.append(Bytes(16, 0xDD));
    const auto threads = w.thread_list(0, {{0x1000, Bytes(64, 0x99)}});
    ASSERT_EQ(threads.items[0], before_stack + 16);
    const auto memory = w.memory_list(1, {{0x5000, Bytes(32, 0xBB)},    // no stack: dropped
                                          {0x1020, Bytes(32, 0xAA)},    // overlaps: kept
                                          {0x0FF0, Bytes(16, 0xCC)}});  // ends at the stack
    // A dropped range whose file bytes run into the stack's: only the part before it goes.
    w.put_u32(memory.rva, 4);
    // The list is the last thing written, so growing the file extends it in place: 16 bytes for a
    // fourth descriptor and 8 to spare.
    w.bytes().resize(w.bytes().size() + 16 + 8);
    w.put_u64(memory.rva + 4 + 48, 0x9000);
    w.put_u32(memory.rva + 4 + 48 + 8, 32);
    // The range's 32 bytes cover the 16 of filler and the first 16 of the stack. Its address,
    // 0x9000, is in no stack, so it is dropped, but the stack's bytes must survive.
    w.put_u32(memory.rva + 4 + 48 + 12, before_stack);
    w.set_entry(1, 5, 4 + 16 * 4 + 8, memory.rva);  // room to spare, zero filled in the copy
    const Bytes dump = w.bytes();

    const auto slimmed = slim_checked(dump);
    const Bytes& copy = slimmed.copy;
    const Bytes list = slice(copy, memory.rva, 4 + 16 * 4 + 8);
    EXPECT_EQ(u32_at(list, 0), 1u);
    // The kept range was second in the input and moves up to the first slot, its descriptor
    // unchanged.
    EXPECT_EQ(slice(list, 4, 16), slice(dump, memory.rva + 4 + 16, 16));  // the kept descriptor
    // The count and one descriptor take 20 of the 76 bytes; the old descriptors and the spare room
    // behind them must be cleared.
    EXPECT_TRUE(all_zero(slice(list, 20, list.size() - 20)));

    EXPECT_EQ(slice(copy, memory.items[1], 32), Bytes(32, 0xAA));
    EXPECT_TRUE(all_zero(slice(copy, memory.items[0], 32)));
    EXPECT_TRUE(all_zero(slice(copy, memory.items[2], 16)));
    EXPECT_TRUE(all_zero(slice(copy, before_stack, 16)));
    EXPECT_EQ(slice(copy, threads.items[0], 64), Bytes(64, 0x99));
    // The first dropped range is 16 bytes long, not 32, because it stops where the stack begins.
    EXPECT_EQ(slimmed.plan.dropped,
              (std::vector<DroppedRange>{
                  {before_stack, 16}, {memory.items[0], 32}, {memory.items[2], 16}}));
}

// Addresses, not file offsets, decide whether a memory range is kept.
TEST(Slim, WhichRangesAreKept) {
    // The stack's end is 2^64, which wraps to 0 in 64 bits. A comparison against start + size
    // would find no overlap here, so the test for overlap must not depend on that sum.
    const std::uint64_t top = UINT64_MAX - 0xFF;  // a stack that ends at the top of the space
    // Ranges are half open. From 0x0F00, 0x100 bytes end at 0x1000 and only touch the stack, while
    // 0x101 bytes share one byte with it. An empty range is kept only strictly between a stack's
    // two ends, and a stack of size 0 keeps nothing. A range that runs past the top of the address
    // space still counts as overlapping the stack there.
    const struct {
        const char* what;
        std::uint64_t start;
        std::uint32_t size;
        bool kept;
    } cases[] = {
        {"inside", 0x1010, 16, true},
        {"straddles the start", 0x0F00, 0x101, true},
        {"ends at the start", 0x0F00, 0x100, false},
        {"straddles the end", 0x10FF, 16, true},
        {"begins at the end", 0x1100, 16, false},
        {"covers the stack", 0x0800, 0x1000, true},
        {"empty, strictly inside", 0x1080, 0, true},
        {"empty, at the start", 0x1000, 0, false},
        {"empty, at the end", 0x1100, 0, false},
        {"only a stack of size 0 there", 0x5000, 16, false},
        {"at the top of the address space", UINT64_MAX - 0xF, 16, true},
        {"wraps past the top", UINT64_MAX - 0xF, 0x100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DumpWriter w(2);
        w.thread_list(0, {{0x1000, Bytes(0x100, 1)}, {0x5000, {}}, {top, Bytes(0x100, 2)}});
        const auto memory = w.memory_list(1, {{c.start, Bytes(c.size, 3)}});
        const auto slimmed = slim_checked(w.bytes());
        EXPECT_EQ(u32_at(slimmed.copy, memory.rva), c.kept ? 1u : 0u);
        // An empty range has no bytes to look at, and all_zero would be true for it even when it
        // is kept.
        if (c.size != 0) {
            EXPECT_EQ(all_zero(slice(slimmed.copy, memory.items[0], c.size)), !c.kept);
        }
    }
}

TEST(Slim, DroppedStreamTypes) {
    for (std::uint32_t type : {9u, 10u, 11u, 12u, 18u, 19u, 0x10000u, 0x10001u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(is_dropped_stream_type(type)) << type;
    }
    // 0xFFFF is the last type below the user streams, which begin at 0x10000 and are dropped.
    for (std::uint32_t type : {0u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 17u, 20u, 0xFFFFu}) {
        EXPECT_FALSE(is_dropped_stream_type(type)) << type;
    }

    DumpWriter w(4);
    const auto comment = w.stream(0, 11, utf16le(u"a comment"));
    const auto user = w.stream(1, 0x10001, Bytes(24, 0xEE));
    const auto last_reserved = w.stream(2, 0xFFFF, Bytes(24, 0xFF));
    w.set_entry(3, 12, 0, 0);  // dropped type with no data: only its entry is cleared
    const auto slimmed = slim_checked(w.bytes());
    const Bytes& copy = slimmed.copy;
    // Entries are 12 bytes, so the first 24 cover streams 0 and 1. Entry 3 is at 36, and entry 2,
    // which is kept, lies between them at 24.
    EXPECT_TRUE(all_zero(slice(copy, DumpWriter::directory_rva, 24)));
    EXPECT_TRUE(all_zero(slice(copy, DumpWriter::directory_rva + 36, 12)));
    EXPECT_EQ(slice(copy, DumpWriter::directory_rva + 24, 12),
              slice(w.bytes(), DumpWriter::directory_rva + 24, 12));
    // Nine UTF-16 units take 18 bytes.
    EXPECT_TRUE(all_zero(slice(copy, comment.rva, 18)));
    EXPECT_TRUE(all_zero(slice(copy, user.rva, 24)));
    EXPECT_EQ(slice(copy, last_reserved.rva, 24), Bytes(24, 0xFF));
}

// Stacks that a full-memory dump stores inside the memory64 block keep their bytes.
TEST(Slim, Memory64BlockGoesAroundTheStacks) {
    DumpWriter w(2);
    const auto block = w.memory64_list(
        0, {{0x1000, Bytes(64, 1)}, {0x2000, Bytes(64, 2)}, {0x3000, Bytes(64, 3)}});
    const auto threads = w.thread_list(1, {{0x2000, Bytes(64, 9)}});
    const std::uint32_t base = block.items[0];
    // The stack's offset is at 36 in its thread record. Moving it leaves the 64 bytes of 9 that
    // thread_list wrote with nothing pointing to them.
    w.put_u32(threads.rva + 4 + 36, base + 64);  // the stack is the block's second range
    const auto slimmed = slim_checked(w.bytes());
    // The first range is the stream itself: a 16-byte head and three 16-byte descriptors make 64
    // bytes. The block's 192 bytes are then split in two around the stack at base + 64.
    EXPECT_EQ(slimmed.plan.dropped,
              (std::vector<DroppedRange>{{block.rva, 64}, {base, 64}, {base + 128, 64}}));
    EXPECT_TRUE(all_zero(slice(slimmed.copy, base, 64)));
    EXPECT_EQ(slice(slimmed.copy, base + 64, 64), Bytes(64, 2));
    EXPECT_TRUE(all_zero(slice(slimmed.copy, base + 128, 64)));
    EXPECT_EQ(slice(slimmed.copy, threads.items[0], 64), Bytes(64, 9));  // listed nowhere: stays
}

// The user-folder search over a stack's bytes, 8-bit then UTF-16LE, at every byte offset.
TEST(Slim, UserFoldersInStacks) {
    const std::string name70(70, 'n');
    // Input and expected bytes have the same length in each case, since names are masked in place.
    // Length is counted in bytes for 8-bit text: the name with the two-byte letter has four
    // letters and gets five underscores. A quote or control character ends a name, so one directly
    // after the folder leaves nothing to mask.
    const struct {
        const char* what;
        Bytes stack;
        Bytes expected;
    } cases[] = {
        {"8-bit Windows path", ascii("C:\\Users\\Alice\\AppData"),
         ascii("C:\\Users\\_____\\AppData")},
        {"slashes, upper case, a colon ends the name", ascii("/USERS/bob:x"),
         ascii("/USERS/___:x")},
        {"mixed separators and case", ascii("\\uSeRs/Eve/"), ascii("\\uSeRs/___/")},
        {"UTF-16 at an odd offset",
         [] {
             // One byte in front puts each UTF-16 unit at an odd offset, where a search that steps
             // by two from the stack's start would miss it.
             Bytes b{0x07};
             const Bytes t = utf16le(u"C:\\Users\\Alice\\AppData");
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }(),
         [] {
             Bytes b{0x07};
             const Bytes t = utf16le(u"C:\\Users\\_____\\AppData");
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"UTF-16 home folder", utf16le(u"/home/alice/.steam"), utf16le(u"/home/_____/.steam")},
        {"a double quote after the folder", ascii("\\Users\\\"Alice"), ascii("\\Users\\\"Alice")},
        {"a control character after the folder",
         ascii("\\Users\\\x01"
               "Alice"),
         ascii("\\Users\\\x01"
               "Alice")},
        {"70 characters: the first 64 go", ascii("\\Users\\" + name70),
         ascii("\\Users\\" + std::string(64, '_') + std::string(6, 'n'))},
        {"bytes above 0x7F belong to the name", ascii("\\Users\\J\xC3\xB6rg\\"),
         ascii("\\Users\\_____\\")},
        {"a run of separators counts as one", ascii("C:\\\\Users\\\\Alice\\\\x"),
         ascii("C:\\\\Users\\\\_____\\\\x")},
        {"home like users", ascii("Z:\\HOME\\bob\\steamapps /home//eve"),
         ascii("Z:\\HOME\\___\\steamapps /home//___")},
        {"the name stops at the stack's end", ascii("..\\Users\\Al"), ascii("..\\Users\\__")},
        {"nothing after the folder", ascii("..\\Users\\"), ascii("..\\Users\\")},
        {"not a users folder", ascii("\\user\\ab \\usersx\\ab \\Users-\\ab \\homes\\ab"),
         ascii("\\user\\ab \\usersx\\ab \\Users-\\ab \\homes\\ab")},
        {"a second path right after the first name", ascii("\\Users\\ab\\Users\\cd"),
         ascii("\\Users\\__\\Users\\__")},
        // A Users folder where a name would be: the name after it is the user's.
        {"a Users folder inside a home folder", ascii("/home/users/alice/x"),
         ascii("/home/users/_____/x")},
        {"UTF-16 Wine path to a Users folder", utf16le(u"Z:\\home\\Users\\alice\\x"),
         utf16le(u"Z:\\home\\Users\\_____\\x")},
        {"a doubled separator before a second Users folder", ascii("C:\\Users\\\\Users\\alice\\"),
         ascii("C:\\Users\\\\Users\\_____\\")},
        {"a home folder's users folder alone", ascii("/home/users"), ascii("/home/users")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DumpWriter w(1);
        const auto threads = w.thread_list(0, {{0x1000, c.stack}});
        const auto slimmed = slim_checked(w.bytes());
        EXPECT_EQ(slice(slimmed.copy, threads.items[0], c.stack.size()), c.expected);
    }
}

// Stacks and kept ranges whose bytes touch are searched as one region, so a path across the
// seam is found, and a region covered twice gives one patch.
TEST(Slim, ScanRegionsMerge) {
    DumpWriter w(2);
    const auto threads =
        w.thread_list(0, {{0x1000, ascii("xxx\\Users\\Al")}, {0x2000, ascii("ice\\")}});
    // The first text is 12 bytes, already a multiple of 4, so the writer adds no padding and the
    // second stack follows at once. The stacks' addresses are far apart; it is the file bytes that
    // must touch.
    ASSERT_EQ(threads.items[1], threads.items[0] + 12);
    const auto memory = w.memory_list(1, {{0x1004, Bytes(4, 0)}});
    // A descriptor's offset field is at 12. The range overlaps the first stack by address and is
    // kept, and its 4 file bytes are now covered twice.
    w.put_u32(memory.rva + 4 + 12, threads.items[0]);  // the kept range's bytes are the stack's
    const auto slimmed = slim_checked(w.bytes());
    EXPECT_EQ(slice(slimmed.copy, threads.items[0], 16), ascii("xxx\\Users\\_____\\"));
    // Alice is the one name and has 5 bytes, so counting patches of that size shows whether the
    // name was patched once or once for each stack or range.
    std::size_t name_patches = 0;
    for (const auto& p : slimmed.plan.patches)
        name_patches += p.bytes.size() == 5;
    EXPECT_EQ(name_patches, 1u);
}

// The windowed search gives the patches of a search over the whole region, whatever the window.
TEST(Slim, WindowedSearchMatchesAWholeSearch) {
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(26);
    const std::vector<std::string> words = {"\\", "/", "users", "USERS", "home", "Alice",
                                            "\"", ":", "x",     "\x01",  "\xC3", "\\\\\\\\"};
    for (int round = 0; round < 40; ++round) {
        Bytes region;
        while (region.size() < 6000) {
            const std::string& word = words[random() % words.size()];
            Bytes piece = ascii(word);
            if (random() % 3 == 0) piece = utf16le(std::u16string(word.begin(), word.end()));
            // A run of 1000 to 1399 separators is at least as long as the largest window below, so
            // a folder and the name after it can lie in different windows, with whole windows of
            // separators in between.
            if (random() % 50 == 0) piece = ascii(std::string(1000 + random() % 400, '\\'));
            region.insert(region.end(), piece.begin(), piece.end());
        }
        MemorySource source(region);
        // Up to 4 bytes are left out at each end, so the search starts at odd offsets too and must
        // stay inside its own range instead of using the whole source.
        const std::uint64_t start = random() % 5;
        const std::uint64_t length = region.size() - start - random() % 5;
        for (unsigned width : {1u, 2u}) {
            std::vector<Patch> whole;
            // A window as long as the region takes it in one piece, and that result is what the
            // others are measured against.
            ASSERT_TRUE(detail::scan_user_folders(source, start, length, width, whole, length));
            // 257 is odd, so with 2-byte units a window's end falls in the middle of a unit.
            for (std::size_t window : {256u, 257u, 300u, 1000u}) {
                std::vector<Patch> windowed;
                ASSERT_TRUE(
                    detail::scan_user_folders(source, start, length, width, windowed, window));
                EXPECT_EQ(windowed, whole) << "width " << width << ", window " << window;
            }
        }
    }
}

TEST(Slim, ModuleNamesThroughTheScrub) {
    DumpWriter w(1);
    const auto mods = w.module_list(0, {{0x1000, 0x100, u"C:\\Users\\Alice\\Game\\x.dll"},
                                        {0x2000, 0x100, u"C:\\Windows\\y.dll"},
                                        {0x3000, 0x100, u"C:\\Mods\\\U0001F600.pak"}});
    const Bytes dump = w.bytes();

    const auto scrubbed = slim_checked(dump);
    // The name's 4-byte length field is expected unchanged, as masking keeps the number of units.
    Bytes expected = slice(dump, mods.items[0], 4);
    const Bytes text = utf16le(u"C:\\Users\\_____\\Game\\x.dll");
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(slice(scrubbed.copy, mods.items[0], expected.size()), expected);
    // The name has 16 units, 32 bytes, and the comparison goes 2 bytes beyond it, after the 4-byte
    // length.
    EXPECT_EQ(slice(scrubbed.copy, mods.items[1], 4 + 34), slice(dump, mods.items[1], 4 + 34));

    // The same number of UTF-16 units counts, not of characters: one astral character (two
    // units) may become two others.
    const auto units = slim_checked(dump, [](std::string_view name) {
        std::string out(name);
        const auto at = out.find("\xF0\x9F\x98\x80");
        // Four UTF-8 bytes become two, but the UTF-16 length stays at two units, so the
        // replacement is accepted.
        if (at != std::string::npos) out.replace(at, 4, "ab");
        return out;
    });
    EXPECT_EQ(slice(units.copy, mods.items[2] + 4, 2 * 14), utf16le(u"C:\\Mods\\ab.pak"));

    // A scrub result of a different length can't be written in place. The name is then left as it
    // was, without an error and without a patch.
    const auto longer =
        slim_checked(dump, [](std::string_view name) { return std::string(name) + "!"; });
    EXPECT_EQ(longer.copy, dump);
    EXPECT_TRUE(longer.plan.patches.empty());
}

TEST(Slim, Failures) {
    // A kept range whose file range lies past the end of the file.
    DumpWriter past(2);
    past.thread_list(0, {{0x1000, Bytes(64, 1)}});
    const auto memory = past.memory_list(1, {{0x1000, Bytes(16, 2)}});
    // The file has 8 bytes from here and the range claims 16.
    past.put_u32(memory.rva + 4 + 12, static_cast<std::uint32_t>(past.bytes().size() - 8));
    EXPECT_EQ(test::failure_text(past.bytes()), "failed to fill whole buffer");
    // ... which the scan meets before the memory list's own patch is checked.
    past.set_entry(1, 5, 4096, memory.rva);
    EXPECT_EQ(test::failure_text(past.bytes()), "failed to fill whole buffer");

    // A stack or a kept range too short to hold a user folder, lying past the end of the file,
    // fails as the read of its region does.
    for (std::uint32_t size : {1u, 5u, 11u}) {
        for (const bool stack : {true, false}) {
            SCOPED_TRACE(::testing::Message() << size << (stack ? " stack" : " kept range"));
            // Both have the same address and size, so the range overlaps the stack and is kept;
            // each round then moves just one of them past the end of the file.
            DumpWriter w(2);
            const auto threads = w.thread_list(0, {{0x1000, Bytes(size, 1)}});
            const auto memory = w.memory_list(1, {{0x1000, Bytes(size, 2)}});
            const std::uint32_t beyond = static_cast<std::uint32_t>(w.bytes().size()) + 16;
            if (stack) {
                w.put_u32(threads.rva + 4 + 36, beyond);
            } else {
                w.put_u32(memory.rva + 4 + 12, beyond);
            }
            EXPECT_EQ(test::failure_text(w.bytes()), "failed to fill whole buffer");
        }
    }

    // Runs the broken dumps straight from memory, so their error texts are checked without the
    // must-fail folder.
    for (const auto& dump : test::must_fail_dumps()) {
        SCOPED_TRACE(dump.name);
        EXPECT_EQ(test::failure_text(dump.bytes), dump.failure);
    }
}

TEST(Slim, RichDump) {
    const Bytes dump = test::rich_dump();
    const auto slimmed = slim_checked(dump);
    // The string is built from a pair of iterators, so zero bytes in the dump don't end it and the
    // searches below cover the whole copy.
    const std::string copy(slimmed.copy.begin(), slimmed.copy.end());
    EXPECT_NE(copy.find("C:\\Users\\_____\\AppData\\Local"), std::string::npos);
    EXPECT_EQ(copy.find("Alice"), std::string::npos);
    EXPECT_EQ(copy.find("alice"), std::string::npos);
    // UTF-16 puts a zero byte after each of these letters, so the plain searches above can't match
    // this path. It is checked by looking for its masked form.
    const Bytes home = utf16le(u"/home/_____/.steam");
    EXPECT_NE(copy.find(std::string(home.begin(), home.end())), std::string::npos);
}

}  // namespace
}  // namespace talvorn::minidump
