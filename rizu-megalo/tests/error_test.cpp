/*
 * Pins the display text of the MegaloError forms and checks the helpers eof_error and
 * not_modelled, which build two of them.
 */
#include "rizu_megalo/error.hpp"

#include <gtest/gtest.h>

namespace rizu_megalo {
namespace {

TEST(MegaloError, DisplaysEveryForm) {
    using E = MegaloError;
    // The extremes guard the number formatting: -3 and -1 must keep their sign, while 2^64 - 1 and
    // 2^32 - 1 must print in full as unsigned numbers.
    const struct {
        MegaloError error;
        const char* text;
    } cases[] = {
        {E{E::Eof{97, 8}}, "bitstream ended at bit 97, 8 more bit(s) wanted"},
        {E{E::DoesNotFit{-3, 2}}, "value -3 does not fit 2 bit(s)"},
        {E{E::NotModelled{"player timers"}}, "not modelled: player timers"},
        {E{E::Grammar{"unexpected token"}}, "grammar: unexpected token"},
        {E{E::At{"trigger", 4096, "bad field"}}, "trigger: bit 4096: bad field"},
        {E{E::NoCase{"action", 12, "type", -1}}, "action: bit 12: type has no case -1"},
        {E{E::Context{"variant", "cut short"}}, "variant: cut short"},
        {E{E::Blf{"missing chunk"}}, "BLF: missing chunk"},
        {eof_error(18446744073709551615u, 4294967295u),
         "bitstream ended at bit 18446744073709551615, 4294967295 more bit(s) wanted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.error), c.text);
    }
    // Compares the error value itself, so a different form with the same text would not pass.
    EXPECT_EQ(not_modelled("a compressed string table"),
              (E{E::NotModelled{"a compressed string table"}}));
}

}  // namespace
}  // namespace rizu_megalo
