/*
 * Feeds hand-written bit texts to read_condition and checks how far the stream moved with what
 * outcome, then what the decoded value holds. The first test goes through outcome, which reduces a
 * read to one line of text; the second goes through decode, which throws when the read fails and
 * so needs well-formed input. A condition is a header of type, flag, group and anchor, followed by
 * operands that depend on the type.
 */
#include "rizu_megalo/condition.hpp"

#include <gtest/gtest.h>

#include "reader_harness.hpp"

namespace rizu_megalo {
namespace {

using test::decode;
using test::outcome;

const auto condition = test::any_reader(read_condition);

// Header of a condition of the given 5-bit type: flag 0, group 0, anchor 0.
std::string header(const char* type) {
    // The fields take 5 + 1 + 9 + 10 bits, so a type refused by itself reports 25 bits moved.
    return std::string(type) + " 0 000000000 0000000000";
}

TEST(Conditions, ReadTheModelledTypesAndRefuseTheRest) {
    const struct {
        std::string bits;
        // Bits consumed before the reader starts. They count in the error's bit position but not
        // in the distance moved: with skip 5, a comparison cut short is at bit 54 of the stream
        // and 49 bits into the condition.
        std::uint32_t skip;
        const char* expected;
    } cases[] = {
        {"00001 1 111111111 1111111111 000 001000 00011 001 00 00101 101", 0, "ok, 52 bits"},
        {"00001 1 111111111 1111111111 000 001000 00011 001 00 00101 110", 0,
         "not modelled: comparison 6, after 52 bits"},
        {"00001 1 111111111 1111111111 000 001000 00011 001 00 00101 111", 0,
         "not modelled: comparison 7, after 52 bits"},
        {header("00001") + " 100", 0, "not modelled: variable operand kind 4, after 28 bits"},
        {header("00001") + " 000 001000 00011 001 01", 0,
         "not modelled: player operand kind 1, after 44 bits"},
        {header("00010") + " 000 00000 000 00000", 0, "ok, 41 bits"},
        {header("00010") + " 000 00000 011", 0,
         "not modelled: object operand kind 3, after 36 bits"},
        {header("00011") + " 00 00000 00000", 0, "ok, 37 bits"},
        {header("00011") + " 11", 0, "not modelled: player operand kind 3, after 27 bits"},
        {header("00101") + " 100", 0, "ok, 28 bits"},
        {header("00101") + " 000", 0, "not modelled: timer operand kind 0, after 28 bits"},
        {header("00000"), 0, "not modelled: condition type 0, after 25 bits"},
        {header("00100"), 0, "not modelled: condition type 4, after 25 bits"},
        {header("00110"), 0, "not modelled: condition type 6, after 25 bits"},
        {header("11111"), 0, "not modelled: condition type 31, after 25 bits"},
        // A header cut short fails before its type is judged.
        {"00000 0 000000000 000000000", 0,
         "bitstream ended at bit 15, 10 more bit(s) wanted, after 15 bits"},
        {"000 11111", 3, "bitstream ended at bit 8, 1 more bit(s) wanted, after 5 bits"},
        {"00000 00101 0 000000000 0000000000 10", 5,
         "bitstream ended at bit 30, 3 more bit(s) wanted, after 25 bits"},
        {"00000 00001 0 000000000 0000000000 000 001000 00011 001 00 00101 10", 5,
         "bitstream ended at bit 54, 3 more bit(s) wanted, after 49 bits"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(condition, c.bits, c.skip), c.expected) << c.bits;
    }
}

TEST(Conditions, KeepTheirHeaderAndOperands) {
    const auto compare =
        decode(read_condition, "00001 1 111111111 1111111111 000 001000 00011 001 00 00101 101");
    // The parentheses around the expected value keep the preprocessor from splitting the macro
    // arguments at commas between braces.
    EXPECT_EQ(
        compare,
        (Condition{1, true, 511, 1023,
                   CompareVariables{NumberOperand{8, 3, 0}, PlayerOperand{0, 5}, Comparison{5}}}));
    // Both ends of the 5-bit value are kept as read: 00000 gives 0 and 11111 gives 31, with no
    // value set aside for none.
    for (const std::uint8_t value : {0, 31}) {
        const auto text = header("00011") + " 00 00111 " + (value == 0 ? "00000" : "11111");
        const auto player = decode(read_condition, text);
        EXPECT_EQ(std::get<PlayerAndValue>(player.operands), (PlayerAndValue{{0, 7}, value}));
    }
    const auto timer = decode(read_condition, "00101 0 000000011 0000000001 100");
    EXPECT_EQ(timer, (Condition{5, false, 3, 1, TimerTest{TimerOperand{4}}}));
}

}  // namespace
}  // namespace rizu_megalo
