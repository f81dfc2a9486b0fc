/*
 * Checks the operand readers on small bit texts, in two passes. A table first runs them through
 * outcome, which shows the bits consumed or the refusal but drops the decoded value; decode then
 * compares chosen values field by field. Most operands start with a kind that decides which fields
 * follow, and a kind outside the modelled set is refused right after it is read. Composite
 * operands hand the stream on to the reader of the nested family, so their bit counts are sums.
 */
#include "rizu_megalo/operands.hpp"

#include <gtest/gtest.h>

#include "reader_harness.hpp"

namespace rizu_megalo {
namespace {

using test::any_reader;
using test::decode;
using test::outcome;

// One row of the table. The readers return different types, so any_reader wraps them into one type
// that keeps just success or the error.
struct Case {
    // Shown on failure, because the bits alone can be ambiguous: 000 is refused as a timer and
    // accepted as a player set.
    const char* family;
    test::AnyReader read;
    const char* bits;
    // Moves the start within a byte so that the data ends where a case needs it. With skip 3, a
    // 6-bit kind and 15 more bits fill exactly 24 bits, so the 16-bit literal that starts at bit 9
    // is one bit short.
    std::uint32_t skip;
    // Counts the bits taken, not the length of the text: a literal number takes 6 + 16 = 22 bits
    // and leaves the two zeros written after it. A refused kind has already been consumed, whereas
    // a field that does not fit leaves the stream at its start.
    const char* expected;
};

const auto number = any_reader(read_number_operand);
const auto object = any_reader(read_object_operand);
const auto player = any_reader(read_player_operand);
const auto team = any_reader(read_team_operand);
const auto variable = any_reader(read_variable_operand);
const auto timer = any_reader(read_timer_operand);
const auto player_or_team = any_reader(read_player_or_team);
const auto player_set = any_reader(read_player_set);
// The width is a second argument of read_optional, so a lambda fixes it at 4. The leading flag is
// 1 for absent and 0 for present, giving a length of 1 or 1 + 4 bits.
const auto optional4 = any_reader([](BitStream& s) { return read_optional(s, 4); });

TEST(Operands, ConsumeTheirFieldsOrRefuseTheirKind) {
    const Case cases[] = {
        {"number", number, "000000 1111111111111111 00", 0, "ok, 22 bits"},
        {"number", number, "000010 11111 101", 0, "ok, 14 bits"},
        {"number", number, "000100 1010", 0, "ok, 10 bits"},
        {"number", number, "000111 00000", 0, "ok, 11 bits"},
        {"number", number, "001000 00011", 0, "ok, 11 bits"},
        {"number", number, "010000", 0, "ok, 6 bits"},
        {"number", number, "010011", 0, "ok, 6 bits"},
        {"number", number, "010001 11", 0, "not modelled: number operand kind 17, after 6 bits"},
        {"number", number, "000001", 0, "not modelled: number operand kind 1, after 6 bits"},
        {"number", number, "111111", 0, "not modelled: number operand kind 63, after 6 bits"},
        // Kind 0 with 15 bits left: the literal fails whole.
        {"number", number, "000 000000 111111111111111", 3,
         "bitstream ended at bit 9, 16 more bit(s) wanted, after 6 bits"},
        {"number", number, "0000 0010", 4,
         "bitstream ended at bit 4, 6 more bit(s) wanted, after 0 bits"},
        {"object", object, "000 11111", 0, "ok, 8 bits"},
        {"object", object, "100 00001", 0, "ok, 8 bits"},
        {"object", object, "001 00001 11", 0, "ok, 10 bits"},
        {"object", object, "010 00000 00", 0, "ok, 10 bits"},
        {"object", object, "011", 0, "not modelled: object operand kind 3, after 3 bits"},
        {"object", object, "101", 0, "not modelled: object operand kind 5, after 3 bits"},
        {"object", object, "110", 0, "not modelled: object operand kind 6, after 3 bits"},
        {"object", object, "111", 0, "not modelled: object operand kind 7, after 3 bits"},
        {"object", object, "0000000 001 00001 1", 7,
         "bitstream ended at bit 15, 2 more bit(s) wanted, after 8 bits"},
        {"player", player, "00 00101", 0, "ok, 7 bits"},
        {"player", player, "01", 0, "not modelled: player operand kind 1, after 2 bits"},
        {"player", player, "10", 0, "not modelled: player operand kind 2, after 2 bits"},
        {"player", player, "11", 0, "not modelled: player operand kind 3, after 2 bits"},
        {"team", team, "000 00000", 0, "ok, 8 bits"},
        {"team", team, "100 11111", 0, "ok, 8 bits"},
        {"team", team, "101 00000", 0, "ok, 8 bits"},
        {"team", team, "001", 0, "not modelled: team operand kind 1, after 3 bits"},
        {"team", team, "010", 0, "not modelled: team operand kind 2, after 3 bits"},
        {"team", team, "011", 0, "not modelled: team operand kind 3, after 3 bits"},
        {"team", team, "110", 0, "not modelled: team operand kind 6, after 3 bits"},
        {"team", team, "111", 0, "not modelled: team operand kind 7, after 3 bits"},
        {"variable", variable, "000 001000 00011", 0, "ok, 14 bits"},
        {"variable", variable, "001 00 00001", 0, "ok, 10 bits"},
        {"variable", variable, "010 001 00001 01", 0, "ok, 13 bits"},
        {"variable", variable, "011 000 00000", 0, "ok, 11 bits"},
        {"variable", variable, "100", 0, "not modelled: variable operand kind 4, after 3 bits"},
        {"variable", variable, "111", 0, "not modelled: variable operand kind 7, after 3 bits"},
        // The nested family's refusal passes through.
        {"variable", variable, "001 10", 0, "not modelled: player operand kind 2, after 5 bits"},
        {"variable", variable, "000 010001", 0,
         "not modelled: number operand kind 17, after 9 bits"},
        {"timer", timer, "100", 0, "ok, 3 bits"},
        {"timer", timer, "000", 0, "not modelled: timer operand kind 0, after 3 bits"},
        {"timer", timer, "011", 0, "not modelled: timer operand kind 3, after 3 bits"},
        {"timer", timer, "101", 0, "not modelled: timer operand kind 5, after 3 bits"},
        {"player or team", player_or_team, "00 000 00001", 0, "ok, 10 bits"},
        {"player or team", player_or_team, "01 00 00001", 0, "ok, 9 bits"},
        {"player or team", player_or_team, "10", 0, "ok, 2 bits"},
        {"player or team", player_or_team, "11", 0, "ok, 2 bits"},
        {"player or team", player_or_team, "00 011", 0,
         "not modelled: team operand kind 3, after 5 bits"},
        {"player set", player_set, "000", 0, "ok, 3 bits"},
        {"player set", player_set, "011", 0, "ok, 3 bits"},
        {"player set", player_set, "101", 0, "ok, 3 bits"},
        {"player set", player_set, "100", 0, "not modelled: player set 4, after 3 bits"},
        {"player set", player_set, "110", 0, "not modelled: player set 6, after 3 bits"},
        {"player set", player_set, "111", 0, "not modelled: player set 7, after 3 bits"},
        {"optional", optional4, "1", 0, "ok, 1 bits"},
        {"optional", optional4, "0 1010", 0, "ok, 5 bits"},
        {"optional", optional4, "00000 0 11", 5,
         "bitstream ended at bit 6, 4 more bit(s) wanted, after 1 bits"},
        {"optional", optional4, "00000000", 8,
         "bitstream ended at bit 8, 1 more bit(s) wanted, after 0 bits"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.read, c.bits, c.skip), c.expected) << c.family << " " << c.bits;
    }
}

TEST(Operands, KeepTheirPayloads) {
    // The 16-bit literal is kept as an unsigned number: 1000000000000001 is 32769, not a negative
    // value.
    EXPECT_EQ(decode(read_number_operand, "000000 1000000000000001"), (NumberOperand{0, 32769, 0}));
    EXPECT_EQ(decode(read_number_operand, "000010 10101 110"), (NumberOperand{2, 21, 6}));
    // Kind 7 stores its index plus one, so 00000 is -1 and 11111 is 30. Kind 8 takes its five bits
    // unshifted, so there 11111 is 31.
    EXPECT_EQ(decode(read_number_operand, "000111 00000"), (NumberOperand{7, -1, 0}));
    EXPECT_EQ(decode(read_number_operand, "000111 11111"), (NumberOperand{7, 30, 0}));
    EXPECT_EQ(decode(read_number_operand, "001000 11111"), (NumberOperand{8, 31, 0}));
    EXPECT_EQ(decode(read_object_operand, "010 10000 11"), (ObjectOperand{2, 16, 3}));
    // The same split exists among teams: kind 0 is shifted by one, while kinds 4 and 5 are not.
    // The bits 00000 therefore mean -1 under kind 0 but 0 under kind 4.
    EXPECT_EQ(decode(read_team_operand, "000 00000"), (TeamOperand{0, -1}));
    EXPECT_EQ(decode(read_team_operand, "000 11111"), (TeamOperand{0, 30}));
    EXPECT_EQ(decode(read_team_operand, "100 00000"), (TeamOperand{4, 0}));
    EXPECT_EQ(decode(read_team_operand, "101 11111"), (TeamOperand{5, 31}));
    // The 3-bit kind picks which family the variable holds: 000 a number, 001 a player, 010 an
    // object, 011 a team.
    EXPECT_EQ(decode(read_variable_operand, "000 001000 00011"),
              VariableOperand{(NumberOperand{8, 3, 0})});
    EXPECT_EQ(decode(read_variable_operand, "011 101 00111"), VariableOperand{(TeamOperand{5, 7})});
    EXPECT_EQ(decode(read_player_or_team, "01 00 00110"), (PlayerOrTeam{1, PlayerOperand{0, 6}}));
    // Kind 3 has no operand after it, so the payload is monostate and the kind carries the whole
    // meaning.
    EXPECT_EQ(decode(read_player_or_team, "11"), (PlayerOrTeam{3, std::monostate{}}));
    EXPECT_EQ(decode([](BitStream& s) { return read_optional(s, 4); }, "1"), std::nullopt);
    // The 11-bit width takes the value past one byte: 10000000001 is 1024 + 1.
    EXPECT_EQ(decode([](BitStream& s) { return read_optional(s, 11); }, "0 10000000001"),
              std::optional<std::uint64_t>{1025});
}

// The result is the stored number minus one at the three widths tried, so the top of the range is
// lost to the -1: eight ones give 254, not 255, and four ones give 14.
TEST(Operands, IndexPlusOneReadsZeroAsNone) {
    EXPECT_EQ(decode([](BitStream& s) { return read_index_plus_one(s, 8); }, "00000000"), -1);
    EXPECT_EQ(decode([](BitStream& s) { return read_index_plus_one(s, 8); }, "11111111"), 254);
    EXPECT_EQ(decode([](BitStream& s) { return read_index_plus_one(s, 4); }, "1111"), 14);
    EXPECT_EQ(decode([](BitStream& s) { return read_index_plus_one(s, 7); }, "0000001"), 0);
}

TEST(Operands, ComparisonAndOperatorJudgeTheValueRead) {
    // Covers the whole 3-bit range. The function takes a number already read rather than a stream,
    // which is why a refused comparison inside a condition still counts its three bits as moved.
    for (std::uint64_t value = 0; value < 8; ++value) {
        const auto comparison = read_comparison(value);
        if (value <= 5) {
            EXPECT_EQ(comparison.value(), Comparison{static_cast<std::uint8_t>(value)});
        } else {
            EXPECT_EQ(to_string(comparison.error()),
                      fmt::format("not modelled: comparison {}", value));
        }
    }
    // Covers the whole 4-bit range. The accepted operators have a gap, since 2 and 3 are refused
    // between 1 and 4, so an upper bound alone would not be enough.
    for (std::uint64_t value = 0; value < 16; ++value) {
        const auto op = read_operator(value);
        if (value == 0 || value == 1 || value == 4) {
            EXPECT_EQ(op.value(), Operator{static_cast<std::uint8_t>(value)});
        } else {
            EXPECT_EQ(to_string(op.error()), fmt::format("not modelled: operator {}", value));
        }
    }
}

}  // namespace
}  // namespace rizu_megalo
