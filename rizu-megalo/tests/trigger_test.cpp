/*
 * Runs read_trigger over bit texts to check lengths, refusals and decoded fields. A trigger is a
 * 3-bit type and a 3-bit attribute, a label for type 5, and then four range numbers. The type is
 * judged after the attribute has been read, so a refusal reports 6 bits.
 */
#include "rizu_megalo/trigger.hpp"

#include <gtest/gtest.h>

#include "reader_harness.hpp"

namespace rizu_megalo {
namespace {

using test::decode;
using test::outcome;

const auto trigger = test::any_reader(read_trigger);
// These are 9 + 10 + 10 + 11 = 40 bits, which makes a plain trigger 46 bits and a label loop, with
// its flag and 4-bit label, 51.
const std::string ranges = "000000000 0000000000 0000000000 00000000000";

TEST(Triggers, ReadTheModelledTypesAndRefuseTheRest) {
    const struct {
        std::string bits;
        std::uint32_t skip;
        const char* expected;
    } cases[] = {
        {"000 111 " + ranges, 0, "ok, 46 bits"},
        {"001 000 " + ranges, 0, "ok, 46 bits"},
        {"011 000 " + ranges, 0, "ok, 46 bits"},
        {"101 000 0 1111 " + ranges, 0, "ok, 51 bits"},
        {"010 000", 0, "not modelled: trigger type 2, after 6 bits"},
        {"100 000", 0, "not modelled: trigger type 4, after 6 bits"},
        {"110 111", 0, "not modelled: trigger type 6, after 6 bits"},
        {"111 000", 0, "not modelled: trigger type 7, after 6 bits"},
        {"101 000 1", 0, "not modelled: a label loop with no label, after 7 bits"},
        {"101 000 0", 0, "bitstream ended at bit 7, 4 more bit(s) wanted, after 7 bits"},
        // An unmodelled type cut short inside the attribute fails with Eof.
        {"00000 010", 5, "bitstream ended at bit 8, 3 more bit(s) wanted, after 3 bits"},
        {"0000000000 101 000", 10, "bitstream ended at bit 16, 1 more bit(s) wanted, after 6 bits"},
        {"000 000 000000000 0000000000 0000000000 00000", 0,
         "bitstream ended at bit 35, 11 more bit(s) wanted, after 35 bits"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(trigger, c.bits, c.skip), c.expected) << c.bits;
    }
}

TEST(Triggers, KeepTheirRangesWhateverTheyAre) {
    // All-ones ranges are kept as they come; the reader does not compare them with the lists they
    // refer to.
    EXPECT_EQ(decode(read_trigger, "000 111 111111111 1111111111 1111111111 11111111111"),
              (Trigger{0, 7, std::nullopt, 511, 1023, 1023, 2047}));
    EXPECT_EQ(decode(read_trigger, "101 010 0 1111 000000001 0000000010 0000000011 00000000100"),
              (Trigger{5, 2, std::uint8_t{15}, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace rizu_megalo
