/*
 * Builds complete game variants from a plan, passes the bytes to validate_game_variant and
 * compares the outcome as text. Bad input is made in two ways: by changing the plan before it is
 * encoded, or by overwriting a named field in the finished bits. The expected texts also fix the
 * order of the checks: input size first, then the version and the rest of the layout as it is
 * read, and last the list lengths against the simulation's stores.
 */
#include "rizu_megalo/validation.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "variant_builder.hpp"

namespace rizu_megalo {
namespace {

using test::build_variant;
using test::BuiltVariant;
using test::StringTablePlan;
using test::VariantPlan;

std::string validate_text(std::span<const std::uint8_t> bytes) {
    const auto result = validate_game_variant(bytes);
    return result ? "ok" : to_string(result.error());
}

// The built bytes are a temporary, but they live until the call returns, and the result is a
// string of its own, so the span does not outlive them.
std::string validate_text(const VariantPlan& plan) {
    return validate_text(build_variant(plan).bytes);
}

// A variant with a main string table whose buffer makes the file exactly `bytes` long.
std::vector<std::uint8_t> variant_of_size(std::size_t bytes) {
    VariantPlan plan;
    plan.main_strings = StringTablePlan::of({""});
    const auto base = build_variant(plan).size_bits;
    // The one-byte buffer is already part of base, so the spare bits are turned into whole bytes
    // and added to it; a rest below 8 bits becomes padding. For instance, 17 spare bits add 2
    // bytes and leave 1 bit. The requested size must not be smaller than the base, or the
    // subtraction goes wrong.
    plan.main_strings.buffer.resize(1 + (bytes * 8 - base) / 8, 'x');
    return build_variant(plan).bytes;
}

TEST(Validation, CapsTheInputSize) {
    const auto largest = variant_of_size(variant_byte_limit);
    ASSERT_EQ(largest.size(), 20480u);
    EXPECT_EQ(validate_text(largest), "ok");

    // One byte over the cap gives the size text, not the text about bits left over, so the length
    // is checked before parsing.
    auto over = largest;
    over.push_back(0);
    EXPECT_EQ(validate_text(over),
              "not modelled: 20481 bytes; the simulation reads at most 0x5000");
    // Read as a variant, these bytes would begin with an unknown version; the size text shows that
    // they were not looked at.
    const std::vector<std::uint8_t> big(30000, 0xFF);
    EXPECT_EQ(validate_text(big), "not modelled: 30000 bytes; the simulation reads at most 0x5000");

    // At the cap the bytes are parsed, so zeros after a variant are refused by the layout.
    auto padded = build_variant({}).bytes;
    // The cap is 20480 * 8 = 163840 bits and the default variant takes 8831 of them, which leaves
    // 155009.
    padded.resize(variant_byte_limit, 0);
    EXPECT_EQ(validate_text(padded), "not modelled: 155009 bit(s) left after the variant");
    EXPECT_EQ(validate_text(std::vector<std::uint8_t>{}),
              "bitstream ended at bit 0, 32 more bit(s) wanted");
}

TEST(Validation, ComparesTheListsWithTheStores) {
    // An action that is just its 7-bit type keeps long lists small: 2047 of them take 14329 bits,
    // far below the input cap, so the store limit is what refuses them.
    const std::string no_operands = "0010101";
    const std::string timer_test = "00101 0 000000000 0000000000 100";
    const std::string trigger = "000 000 000000000 0000000000 0000000000 00000000000";
    const struct {
        const char* what;
        std::function<void(VariantPlan&)> change;
        const char* text;
    } cases[] = {
        {"1297 actions", [&](VariantPlan& s) { s.actions.assign(1297, no_operands); }, "ok"},
        {"1298 actions", [&](VariantPlan& s) { s.actions.assign(1298, no_operands); },
         "not modelled: 1298 actions; the simulation's store holds at most 1297"},
        {"2047 actions", [&](VariantPlan& s) { s.actions.assign(2047, no_operands); },
         "not modelled: 2047 actions; the simulation's store holds at most 1297"},
        {"16 filters", [](VariantPlan& s) { s.object_filters.resize(16); }, "ok"},
        {"17 filters", [](VariantPlan& s) { s.object_filters.resize(17); },
         "not modelled: 17 object filters; the simulation's store holds at most 16"},
        {"actions before filters",
         [&](VariantPlan& s) {
             // Both lists are too long here, and the action text wins because actions are compared
             // first.
             s.actions.assign(1298, no_operands);
             s.object_filters.resize(31);
         },
         "not modelled: 1298 actions; the simulation's store holds at most 1297"},
        {"largest counts of conditions and triggers",
         [&](VariantPlan& s) {
             // These lists add 1023 * 28 + 511 * 46 = 52150 bits, about 6.4 KiB, so they fit under
             // the input cap and no store limit stops them.
             s.conditions.assign(1023, timer_test);
             s.triggers.assign(511, trigger);
         },
         "ok"},
        {"layout error before store limits",
         [&](VariantPlan& s) {
             // The widget count is refused while the variant is being read, before the action list
             // is compared with its store.
             s.actions.assign(1298, no_operands);
             s.hud_widgets = 6;
         },
         "not modelled: 6 HUD widgets; the simulation holds at most 4"},
    };
    for (const auto& c : cases) {
        VariantPlan plan;
        c.change(plan);
        EXPECT_EQ(validate_text(plan), c.text) << c.what;
    }
}

// Every refusal the reader knows, each met inside a whole built variant.
TEST(Validation, RefusesUnmodelledFeaturesWithTheirTexts) {
    // The type is left out, so the rows put their own five bits in front.
    const std::string header = " 0 000000000 0000000000";
    const struct {
        const char* what;
        // An empty change or patch is skipped by the test loop; calling an empty std::function
        // would throw.
        std::function<void(VariantPlan&)> change;
        // Overwrites bits after encoding and does not rebuild the layout. A trait count of 1
        // therefore has no trait behind it, and the reader has to refuse at the count itself.
        std::function<void(BuiltVariant&)> patch;
        // Holds the text without its "not modelled: " prefix, which the loop adds.
        std::string text;
    } cases[] = {
        {"version 105",
         {},
         [](BuiltVariant& b) { b.set("version", 105); },
         "encoding version 0x69"},
        {"version 108",
         {},
         [](BuiltVariant& b) { b.set("version", 108); },
         "encoding version 0x6c"},
        {"player traits",
         {},
         [](BuiltVariant& b) { b.set("player trait count", 1); },
         "player traits or user options"},
        {"user options",
         {},
         [](BuiltVariant& b) { b.set("user option count", 31); },
         "player traits or user options"},
        {"5 widgets",
         [](VariantPlan& s) { s.hud_widgets = 5; },
         {},
         "5 HUD widgets; the simulation holds at most 4"},
        {"7 widgets",
         {},
         [](BuiltVariant& b) { b.set("hud widgets", 7); },
         "7 HUD widgets; the simulation holds at most 4"},
        {"filter constraint 4",
         [](VariantPlan& s) {
             s.object_filters = {{0, 4, 0, 0}};
         },
         {},
         "a filter with a type or number constraint"},
        {"filter constraint 1",
         [](VariantPlan& s) {
             s.object_filters = {{3, 1, 0, 0}};
         },
         {},
         "a filter with a type or number constraint"},
        {"filter constraint 3",
         [](VariantPlan& s) {
             s.object_filters = {{0, 3, 0, 0}};
         },
         {},
         "a filter with a type or number constraint"},
        {"bits left",
         [](VariantPlan& s) {
             // Padding counts as bits left. The default variant ends one bit short of a byte, so 8
             // trailing bits would be reported as 9; leaving out this field shifts the end so that
             // the count is exactly 8.
             s.loadouts_without_field[0] = true;
             s.trailing_bits = 8;
         },
         {},
         "8 bit(s) left after the variant"},
        {"condition type",
         [&](VariantPlan& s) { s.conditions = {"00100" + header}; },
         {},
         "condition type 4"},
        {"action type",
         [](VariantPlan& s) {
             // The first action is accepted, so the refusal shows that the reader goes on to the
             // second element.
             s.actions = {"0010101", "0000110"};
         },
         {},
         "action type 6"},
        {"score target", [](VariantPlan& s) { s.actions = {"0000001 10"}; }, {}, "score target 2"},
        {"waypoint icon",
         [](VariantPlan& s) { s.actions = {"0000101 000 00000 01100"}; },
         {},
         "territory waypoint icon"},
        {"trigger type", [](VariantPlan& s) { s.triggers = {"110 000"}; }, {}, "trigger type 6"},
        {"label loop",
         [](VariantPlan& s) { s.triggers = {"101 000 1"}; },
         {},
         "a label loop with no label"},
        {"oversized main table",
         [](VariantPlan& s) {
             s.main_strings = StringTablePlan::of({"a"});
             // Just the declared size is too large; the buffer still has its few bytes. The
             // refusal therefore comes before the reader runs out of data.
             s.main_strings.size = 19457;
         },
         {},
         "string table 0x4c01 bytes; the simulation's buffer holds 0x4c00"},
        {"compressed main table",
         [](VariantPlan& s) {
             s.main_strings = StringTablePlan::of({"a"});
             s.main_strings.compressed = true;
         },
         {},
         "a compressed string table"},
        {"compressed team name",
         [](VariantPlan& s) {
             s.team_names[6] = StringTablePlan::of({"Gold"});
             s.team_names[6].compressed = true;
         },
         {},
         "a compressed string table"},
        {"compressed later table",
         [](VariantPlan& s) {
             s.later_tables[1] = StringTablePlan::of({"b"});
             s.later_tables[1].compressed = true;
         },
         {},
         "a compressed string table"},
        {"number operand",
         [](VariantPlan& s) { s.global_numbers = {"010001"}; },
         {},
         "number operand kind 17"},
        {"object-scope number",
         [](VariantPlan& s) { s.object_numbers = {"000011"}; },
         {},
         "number operand kind 3"},
        {"object operand",
         [](VariantPlan& s) { s.actions = {"0000011 011"}; },
         {},
         "object operand kind 3"},
        {"player operand",
         [&](VariantPlan& s) { s.conditions = {"00011" + header + " 01"}; },
         {},
         "player operand kind 1"},
        {"team operand",
         [](VariantPlan& s) { s.actions = {"0000001 00 110"}; },
         {},
         "team operand kind 6"},
        {"variable operand",
         [&](VariantPlan& s) { s.conditions = {"00001" + header + " 101"}; },
         {},
         "variable operand kind 5"},
        {"timer operand",
         [&](VariantPlan& s) { s.conditions = {"00101" + header + " 000"}; },
         {},
         "timer operand kind 0"},
        {"player set",
         [](VariantPlan& s) { s.actions = {"0001100 000 00000 100"}; },
         {},
         "player set 4"},
        {"comparison",
         [&](VariantPlan& s) {
             // Two well-formed player operands come first, so that the reader gets as far as the
             // comparison 110, which is 6.
             s.conditions = {"00001" + header + " 001 00 00000 001 00 00000 110"};
         },
         {},
         "comparison 6"},
        {"operator",
         [](VariantPlan& s) { s.actions = {"0000001 00 000 00000 0010"}; },
         {},
         "operator 2"},
    };
    for (const auto& c : cases) {
        VariantPlan plan;
        if (c.change) {
            c.change(plan);
        }
        // The plan must be changed before this call and the bits patched after it, since a patch
        // needs the encoded fields.
        auto built = build_variant(plan);
        if (c.patch) {
            c.patch(built);
        }
        EXPECT_EQ(validate_text(built.bytes), "not modelled: " + c.text) << c.what;
    }
}

TEST(Validation, RefusesEveryNonzeroDeclarationScope) {
    // The names serve both as the field to overwrite and as the expected text, so the two must
    // stay the same.
    for (const char* scope :
         {"global timers", "global teams", "player numbers", "player timers", "player teams",
          "player players", "player objects", "object timers", "object teams", "object players",
          "team numbers", "team timers", "team teams", "team players", "team objects"}) {
        // Builds afresh for each scope, so that a count set earlier cannot be the one that is
        // refused.
        auto built = build_variant({});
        built.set(scope, 1);
        EXPECT_EQ(validate_text(built.bytes), std::string("not modelled: ") + scope);
    }
    // The counts that may be nonzero are accepted.
    VariantPlan plan;
    // The entries are number operands of different lengths: kind 16 has no payload, while kind 8
    // has a 5-bit index. The final ok also shows that the reader moved past them correctly.
    plan.global_numbers = {"010000", "001000 00001"};
    plan.global_players = 15;
    plan.global_objects = 31;
    plan.object_numbers = {"000100 1111"};
    plan.object_objects = 7;
    EXPECT_EQ(validate_text(plan), "ok");
}

TEST(Validation, ReadsContainerFramingAsTheEncodingVersion) {
    auto built = build_variant({});
    // The version is the first 32 bits, highest byte first, so the letters _blf are read as
    // 0x5f626c66. The prefix is not skipped, and the valid variant behind it is not reached.
    std::vector<std::uint8_t> framed{'_', 'b', 'l', 'f', 0, 0, 0, 0x30};
    framed.insert(framed.end(), built.bytes.begin(), built.bytes.end());
    EXPECT_EQ(validate_text(framed), "not modelled: encoding version 0x5f626c66");
}

}  // namespace
}  // namespace rizu_megalo
