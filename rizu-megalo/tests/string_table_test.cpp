/*
 * Writes string tables bit by bit from a plan, reads them back with read_string_table and compares
 * texts, stream positions and errors. A table is a count, then for its strings twelve optional
 * offsets, then a shared byte buffer with its size and a compression flag; a text runs from its
 * offset to a zero byte or the end of the buffer. The writer records where its fields start, and
 * the tests on truncated data use that record to work out which error to expect. The last test
 * calls build_strings directly, without a stream.
 */
#include "rizu_megalo/string_table.hpp"

#include <gtest/gtest.h>

#include "reader_harness.hpp"
#include "variant_builder.hpp"

namespace rizu_megalo {
namespace {

using test::BitWriter;
using test::StringTablePlan;

struct Widths {
    std::uint32_t count, offset, size;
};
// A 1-bit count allows at most one string, and a 5-bit offset reaches 31.
constexpr Widths team_name{1, 5, 6};
// The 15-bit size reaches 32767, so it can declare more than the 19456 bytes that
// string_buffer_limit allows.
constexpr Widths main_table{7, 15, 15};

// The lead is a run of zero bits that shifts the table off a byte boundary; read_table must be
// given the same lead.
BitWriter write_table(const StringTablePlan& table, Widths widths, std::uint32_t lead = 0) {
    BitWriter w;
    if (lead > 0) {
        w.put(0, lead);
    }
    test::put_string_table(w, table, widths.count, widths.offset, widths.size, "table");
    return w;
}

// The position is reported after failures too, and it counts from the start of the data, lead
// included.
Result<std::vector<std::string>> read_table(const BitWriter& w, Widths widths,
                                            std::uint32_t lead = 0,
                                            std::uint64_t* position = nullptr) {
    BitStream stream(w.bytes());
    // A lead that does not fit is a mistake in the test, so it throws rather than returning an
    // error that could pass for the reader's own.
    if (lead > 0 && !read_bits(stream, lead)) {
        throw std::logic_error("lead does not fit");
    }
    auto result = read_string_table(stream, widths.count, widths.offset, widths.size);
    if (position) {
        *position = stream.position();
    }
    return result;
}

// The slot must be below 12, as the array index is not checked.
std::array<std::optional<std::uint64_t>, 12> slot_at(std::size_t slot, std::uint64_t offset) {
    std::array<std::optional<std::uint64_t>, 12> slots{};
    slots[slot] = offset;
    return slots;
}

StringTablePlan table_of(std::vector<std::array<std::optional<std::uint64_t>, 12>> strings,
                         std::vector<std::uint8_t> buffer) {
    StringTablePlan table;
    table.strings = std::move(strings);
    table.buffer = std::move(buffer);
    return table;
}

TEST(StringTables, TurnOffsetsIntoTexts) {
    const std::vector<std::uint8_t> ab{0x41, 0x42, 0x00};
    const std::vector<std::uint8_t> ab_c{0x41, 0x42, 0x00, 0x43};
    // Slot 5 points at C and slot 11 at AB, so the expected C shows that the lowest present slot
    // decides, not the lowest offset.
    auto first_of_two = slot_at(5, 3);
    first_of_two[11] = 0;
    const struct {
        const char* what;
        StringTablePlan table;
        // Where a text follows the replacement bytes with B, the literal is split in two, because
        // B is a hex digit and would otherwise become part of the \xBD escape.
        std::vector<std::string> texts;
    } cases[] = {
        {"third slot", table_of({slot_at(2, 0)}, ab), {"AB"}},
        {"last text runs to the end", table_of({slot_at(0, 0), slot_at(0, 3)}, ab_c), {"AB", "C"}},
        {"first present slot wins", table_of({first_of_two}, ab_c), {"C"}},
        {"shared bytes", table_of({slot_at(0, 1), slot_at(3, 0)}, ab), {"B", "AB"}},
        {"no present slot", table_of({{}}, ab), {""}},
        {"offset at the size", table_of({slot_at(0, 3)}, ab), {""}},
        {"offset past the size", table_of({slot_at(0, 31)}, ab), {""}},
        {"invalid byte",
         table_of({slot_at(0, 0)}, {0x41, 0xFF, 0x42}),
         {"A\xEF\xBF\xBD"
          "B"}},
        {"empty buffer", table_of({slot_at(0, 0)}, {}), {""}},
    };
    for (const auto& c : cases) {
        // Two strings do not fit the 1-bit count of a team name, so those rows use the wider main
        // table.
        const auto widths = c.table.strings.size() > 1 ? main_table : team_name;
        const auto w = write_table(c.table, widths);
        std::uint64_t position = 0;
        const auto texts = read_table(w, widths, 0, &position);
        ASSERT_TRUE(texts) << c.what << ": " << to_string(texts.error());
        EXPECT_EQ(*texts, c.texts) << c.what;
        EXPECT_EQ(position, w.size_bits()) << c.what;
    }
}

TEST(StringTables, EmptyTableTakesOnlyItsCount) {
    for (const Widths widths : {team_name, main_table}) {
        const auto w = write_table({}, widths);
        std::uint64_t position = 0;
        const auto texts = read_table(w, widths, 0, &position);
        ASSERT_TRUE(texts);
        EXPECT_TRUE(texts->empty());
        EXPECT_EQ(position, widths.count);
    }
}

TEST(StringTables, RefuseOversizedAndCompressedBuffers) {
    auto fits = StringTablePlan::of({"x"});
    // Fills the buffer to exactly the limit, which is still accepted. The text stays x because its
    // zero byte comes before the filler.
    fits.buffer.resize(string_buffer_limit, 'y');
    const auto big = read_table(write_table(fits, main_table), main_table);
    ASSERT_TRUE(big) << to_string(big.error());
    EXPECT_EQ(big->at(0), "x");

    const struct {
        std::uint64_t size;
        bool compressed;
        const char* text;
    } cases[] = {
        {19457, false,
         "not modelled: string table 0x4c01 bytes; the simulation's buffer holds 0x4c00"},
        {2, true, "not modelled: a compressed string table"},
        {20000, true,
         "not modelled: string table 0x4e20 bytes; the simulation's buffer holds 0x4c00"},
    };
    for (const auto& c : cases) {
        auto table = StringTablePlan::of({"x"});
        // Changes the declared size without touching the buffer. The row with both faults expects
        // the size text, so the size is judged before the compression flag.
        table.size = c.size;
        table.compressed = c.compressed;
        const auto refused = read_table(write_table(table, main_table), main_table);
        ASSERT_FALSE(refused);
        EXPECT_EQ(to_string(refused.error()), c.text);
    }
}

TEST(StringTables, BufferLongerThanTheDataFailsAtTheFirstMissingByte) {
    auto table = StringTablePlan::of({"abc"});
    // A size at the limit is allowed, so the failure has to come from running out of data.
    table.size = string_buffer_limit;
    const auto w = write_table(table, main_table, 3);
    const auto failed = read_table(w, main_table, 3);
    // The four bytes written are a, b, c and the closing zero. The last one starts 24 bits after
    // the first, and the first missing byte 32 bits after it.
    ASSERT_FALSE(failed);
    // Only the padding of the last byte follows the four buffer bytes written.
    const auto first_buffer_byte = w.fields().back().start - 24;
    EXPECT_EQ(failed.error(), eof_error(first_buffer_byte + 32, 8));
}

// Cut at every byte, with the table starting at each bit of a byte, the read fails at the first
// field that does not fit, wanting its whole width.
TEST(StringTables, EveryCutFailsAtTheFieldThatDoesNotFit) {
    StringTablePlan table = StringTablePlan::of({"Red", "Blue"});
    // Gives the second string another present slot, so the cuts also fall on an offset in the
    // middle of its slots.
    table.strings[1][7] = 2;
    for (std::uint32_t lead = 1; lead <= 8; ++lead) {
        const auto w = write_table(table, main_table, lead);
        const auto& bytes = w.bytes();
        // Starts at one byte because a lead of up to 8 bits must still fit; with no bytes at all,
        // read_table would throw.
        for (std::size_t length = 1; length < bytes.size(); ++length) {
            BitWriter cut;
            for (std::size_t i = 0; i < length; ++i) {
                cut.put(bytes[i], 8);
            }
            const auto failed = read_table(cut, main_table, lead);
            ASSERT_FALSE(failed) << "lead " << lead << ", " << length << " bytes";
            const auto end = std::uint64_t{length} * 8;
            // Finds the first field that ends past the cut. With lead 1 the 7-bit count ends at
            // bit 8 and survives a one-byte cut; with lead 2 it ends at bit 9, so the error names
            // bit 2 and 7 wanted bits.
            const auto field =
                std::find_if(w.fields().begin(), w.fields().end(),
                             [end](const test::FieldRecord& f) { return f.start + f.width > end; });
            ASSERT_NE(field, w.fields().end());
            EXPECT_EQ(failed.error(), eof_error(field->start, field->width))
                << "lead " << lead << ", " << length << " bytes";
        }
    }
}

// The number of replacement characters depends on how far a sequence was valid. E2 82 is a proper
// beginning, so it gives one; ED cannot be followed by A0, nor F4 by 90, so those bytes are
// replaced one by one, giving three and four.
TEST(StringTables, DecodeUtf8ReplacingEachInvalidSequence) {
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0xC3, 0xA9, 0x21}, "\xC3\xA9!"},
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {{0xFF}, "\xEF\xBF\xBD"},
        {{0xC0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {{0xE2, 0x82}, "\xEF\xBF\xBD"},              // cut short at the end
        {{0xE2, 0x82, 0x41},
         "\xEF\xBF\xBD"
         "A"},  // cut short by a new character
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {{0xF4, 0x90, 0x80, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{0x80, 0x41},
         "\xEF\xBF\xBD"
         "A"},
    };
    for (const auto& c : cases) {
        const std::optional<std::uint64_t> offset{0};
        const auto texts = build_strings(std::span(&offset, 1), c.bytes);
        EXPECT_EQ(texts.at(0), c.text);
    }
}

}  // namespace
}  // namespace rizu_megalo
