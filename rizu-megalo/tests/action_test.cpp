/*
 * Feeds hand-written bit texts to read_action and checks how many bits an action takes, why it is
 * refused, and which operand values come out. The first test runs a table through `outcome`, which
 * gives one line of text with the result and the bits consumed. The second test decodes single
 * actions and compares their typed operands. Spaces in the bit texts separate fields, so a row
 * shows the layout of its action, beginning with the 7-bit type.
 */
#include "rizu_megalo/action.hpp"

#include <gtest/gtest.h>

#include "reader_harness.hpp"

namespace rizu_megalo {
namespace {

using test::decode;
using test::outcome;

const auto action = test::any_reader(read_action);

// A refusal counts the bits up to and including the refused field, so score target 2 is reported
// after 7 + 2 = 9 bits. A field cut short is not consumed, and the count stops at its start.
TEST(Actions, ReadTheModelledTypesAndRefuseTheRest) {
    const struct {
        // Texts are padded with zeros to whole bytes, which matters in rows that end early.
        // `0000101 000 000` has 13 bits and becomes 16: the operand ends at bit 15, and the one
        // bit left is too few for the 5-bit icon.
        const char* bits;
        // Number of leading bits to pass before the reader starts. They count in the position of
        // an end-of-stream error but not in the "after" figure, so a row with 4 skipped bits can
        // end at bit 21 after 17 bits.
        std::uint32_t skip;
        // The two accepted rows of type 2 show an inverted flag: after 0 an 11-bit value follows,
        // after 1 it is absent, hence 75 and 64 bits.
        const char* expected;
    } cases[] = {
        {"0000000", 0, "not modelled: action type 0, after 7 bits"},
        {"0000110", 0, "not modelled: action type 6, after 7 bits"},
        {"1001101", 0, "not modelled: action type 77, after 7 bits"},
        {"1111111", 0, "not modelled: action type 127, after 7 bits"},
        // Nothing after an unmodelled type is read, so no bit need follow it.
        {"0 0000110", 1, "not modelled: action type 6, after 7 bits"},
        {"0 0010101", 1, "ok, 7 bits"},
        {"0010100 111111111", 0, "ok, 16 bits"},
        {"0011101 00 00000 00 11111", 0, "ok, 21 bits"},
        {"0000011 000 00000", 0, "ok, 15 bits"},
        {"0000011 001 00000 11", 0, "ok, 17 bits"},
        {"0000010 0 00000000001 000 00000 000 00000 0 0001 000 00000000 00000000 00000000 "
         "00000000",
         0, "ok, 75 bits"},
        {"0000010 1 000 00000 000 00000 0 0001 000 00000000 00000000 00000000 00000000", 0,
         "ok, 64 bits"},
        // Score target: a team, a player, or refused.
        {"0000001 00 000 00001 0100 010000", 0, "ok, 27 bits"},
        {"0000001 01 00 00001 0100 010000", 0, "ok, 26 bits"},
        {"0000001 10", 0, "not modelled: score target 2, after 9 bits"},
        {"0000001 11", 0, "not modelled: score target 3, after 9 bits"},
        {"0000001 00 001", 0, "not modelled: team operand kind 1, after 12 bits"},
        {"0000001 00 000 00001 0010", 0, "not modelled: operator 2, after 21 bits"},
        {"0000001 00 000 00001 0100 010001", 0,
         "not modelled: number operand kind 17, after 27 bits"},
        // Waypoint icons: 11 (stored 12) is the one refused.
        {"0000101 000 00000 01100", 0, "not modelled: territory waypoint icon, after 20 bits"},
        {"0000101 000 00000 01011", 0, "ok, 20 bits"},
        {"0000101 000 00000 00000", 0, "ok, 20 bits"},
        {"0000101 000 000", 0, "bitstream ended at bit 15, 5 more bit(s) wanted, after 15 bits"},
        // Player sets of types 4 and 12.
        {"0000100 000 00000 000", 0, "ok, 18 bits"},
        {"0000100 000 00000 101", 0, "ok, 18 bits"},
        {"0000100 000 00000 100", 0, "not modelled: player set 4, after 18 bits"},
        {"0001100 000 00000 011", 0, "ok, 18 bits"},
        {"0001100 000 00000 110", 0, "not modelled: player set 6, after 18 bits"},
        {"0001100 000 00000 111", 0, "not modelled: player set 7, after 18 bits"},
        {"0001001 000 010000 001 00 00000 0100", 0, "ok, 30 bits"},
        {"0001001 000 010000 001 00 00000 0011", 0, "not modelled: operator 3, after 30 bits"},
        {"0001001 101", 0, "not modelled: variable operand kind 5, after 10 bits"},
        {"0010011 000 00000 01", 0, "not modelled: player operand kind 1, after 17 bits"},
        {"0101100 000 00000 11", 0, "ok, 17 bits"},
        {"0110110 000 00000 010011", 0, "ok, 21 bits"},
        {"0110111 011", 0, "not modelled: object operand kind 3, after 10 bits"},
        {"1000000 000 00000 0001 010000", 0, "ok, 25 bits"},
        {"1000001 000 00000 0101", 0, "not modelled: operator 5, after 19 bits"},
        {"1000010 000 00000 000 00000 010000", 0, "ok, 29 bits"},
        {"1001011 0000000000 10 10", 0, "ok, 21 bits"},
        {"1001011 0000000000 00 000 00000 01 00 00000", 0, "ok, 36 bits"},
        {"1001100 0000000000 10 11 010000", 0, "ok, 27 bits"},
        {"1001100 0000000000 10 11 000101", 0,
         "not modelled: number operand kind 5, after 27 bits"},
        // A short operator field fails whole before it is judged.
        {"0000 0000001 00 000 00001 001", 4,
         "bitstream ended at bit 21, 4 more bit(s) wanted, after 17 bits"},
        {"0000 0000010 1 000 00000 000 00000 0 000", 4,
         "bitstream ended at bit 29, 4 more bit(s) wanted, after 25 bits"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and streaming the bits names the
        // row that failed.
        EXPECT_EQ(outcome(action, c.bits, c.skip), c.expected) << c.bits;
    }
}

TEST(Actions, KeepTheirOperands) {
    // Distinct values show that fields land in the right members: 10000000001 is 1025, `001 00011
    // 10` is the object operand {1, 3, 2}, 1010 is 10, and the last byte, 0, comes out as -1.
    const auto setup = decode(read_action,
                              "0000010 0 10000000001 001 00011 10 000 00000 0 1010 101 "
                              "00000001 00000010 00000011 00000000");
    EXPECT_EQ(setup.type, 2);
    // std::get throws if the variant holds another alternative, so this also checks that the type
    // led to the right operand struct.
    EXPECT_EQ(std::get<ObjectPairSetup>(setup.operands), (ObjectPairSetup{std::uint16_t{1025},
                                                                          ObjectOperand{1, 3, 2},
                                                                          ObjectOperand{0, 0, 0},
                                                                          std::uint8_t{10},
                                                                          5,
                                                                          {1, 2, 3},
                                                                          -1}));

    // Target 01 selects a player operand, and `00 00011` gives {0, 3}. Number kind 0 is followed
    // by a 16-bit value, here 1.
    const auto score = decode(read_action, "0000001 01 00 00011 0000 000000 0000000000000001");
    EXPECT_EQ(
        std::get<ScoreChange>(score.operands),
        (ScoreChange{ScoreTarget{1, PlayerOperand{0, 3}}, Operator{0}, NumberOperand{0, 1, 0}}));

    const auto icon = decode(read_action, "0000101 000 00000 00000");
    // Icons are stored plus one, so a stored 0 becomes -1, just as the stored 12 in the table
    // above is icon 11.
    EXPECT_EQ(std::get<ObjectAndWaypoint>(icon.operands).icon, WaypointIcon{-1});

    // Types 75 and 76 share one shape; only 76 carries the trailing number.
    const auto without = decode(read_action, "1001011 0000000011 10 11");
    // Tags 10 and 11 carry no operand. The trailing number is kind 8 with the 5-bit value 7,
    // whereas kind 16 in the table above has no bits after its kind.
    const auto with = decode(read_action, "1001100 0000000011 10 11 001000 00111");
    EXPECT_EQ(std::get<PlayerOrTeamPair>(without.operands),
              (PlayerOrTeamPair{3, PlayerOrTeam{2, {}}, PlayerOrTeam{3, {}}, std::nullopt}));
    EXPECT_EQ(std::get<PlayerOrTeamPair>(with.operands).number, (NumberOperand{8, 7, 0}));

    // Types 54 and 55 read alike but stay distinct actions.
    const auto a54 = decode(read_action, "0110110 000 00000 010000");
    const auto a55 = decode(read_action, "0110111 000 00000 010000");
    EXPECT_EQ(a54.operands, a55.operands);
    // With equal operands, the difference has to come from the type, so comparing whole actions
    // must include it.
    EXPECT_NE(a54, a55);
}

}  // namespace
}  // namespace rizu_megalo
