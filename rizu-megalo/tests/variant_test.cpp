/*
 * Checks the variant parser and validator against streams made by build_variant. Each test builds
 * a plan, then compares the parsed values or the exact error with numbers worked out from the
 * layout. Lengths are checked in bits, since one optional field can move the end of the stream
 * within its last byte. The truncation test also relies on the builder's field records, so builder
 * and parser have to agree on how the stream is divided into fields, not just on its content.
 */
#include "rizu_megalo/variant.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "rizu_megalo/validation.hpp"
#include "variant_builder.hpp"

namespace rizu_megalo {
namespace {

using test::build_variant;
using test::BuiltVariant;
using test::VariantPlan;

// Copies the first length bytes; length must not exceed bytes.size().
std::vector<std::uint8_t> prefix(const std::vector<std::uint8_t>& bytes, std::size_t length) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)};
}

// Reduces a parse to one string, so a test table can hold "ok" or an exact error message in the
// same column.
std::string parse_text(std::span<const std::uint8_t> bytes) {
    const auto parsed = parse_game_variant(bytes);
    return parsed ? "ok" : to_string(parsed.error());
}

TEST(Variant, MinimalVersion106TakesItsExactLength) {
    const auto built = build_variant({});
    EXPECT_EQ(built.size_bits, 8831u);
    // 8831 bits round up to 1104 bytes, or 8832 bits, leaving a single padding bit.
    EXPECT_EQ(built.bytes.size(), 1104u);
    const auto variant = parse_game_variant(built.bytes);
    ASSERT_TRUE(variant) << to_string(variant.error());
    EXPECT_EQ(variant->encoding_version, 106u);
    EXPECT_TRUE(variant->conditions.empty());
    EXPECT_TRUE(variant->actions.empty());
    EXPECT_TRUE(variant->triggers.empty());
    EXPECT_TRUE(variant->main_strings.empty());
    EXPECT_TRUE(variant->set_bits.empty());
    EXPECT_TRUE(variant->object_filters.empty());

    // The kept option values are the ones the builder writes.
    EXPECT_TRUE(variant->option_flag);
    EXPECT_EQ(variant->option_values, (std::array<std::uint8_t, 3>{200, 17, 99}));
    EXPECT_EQ(variant->option_block, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(variant->trait_options, (std::array<std::uint8_t, 3>{3, 31, 63}));
    EXPECT_EQ(variant->script_value, 4321);
    // The builder stores each row's number cut to its width, so row 1 reads as 1 and row 21, which
    // has 8 bits, as 21.
    EXPECT_EQ(variant->first_traits.health, 1);
    EXPECT_EQ(variant->first_traits.ability, 21);
    EXPECT_EQ(variant->first_traits.double_jump, 1);
    EXPECT_EQ(variant->first_traits.extension, std::nullopt);
    EXPECT_EQ(variant->first_traits.directional_damage, 1);  // row 33 in 2 bits
    // Equal because both sets are built from the same row values and neither has an extension
    // here.
    EXPECT_EQ(variant->second_traits, variant->first_traits);
}

TEST(Variant, OptionalFieldsChangeTheLengthByTheirWidths) {
    // Each case changes one thing in a default plan, so the difference from this length is the
    // cost of that change alone. Thirty loadouts losing 7 bits each give -210. A full author has
    // 16 units where the empty one has a single zero unit, hence 15 * 8, and a 20-character author
    // costs the same because it is cut at 16.
    const auto base = build_variant({}).size_bits;
    const struct {
        const char* what;
        void (*change)(VariantPlan&);
        std::int64_t delta;
    } cases[] = {
        {"loadouts without field", [](VariantPlan& s) { s.loadouts_without_field.fill(true); },
         -210},
        {"header kind 4", [](VariantPlan& s) { s.header_kind = 4; }, 32},
        {"header kind 5", [](VariantPlan& s) { s.header_kind = 5; }, 32},
        {"header kind 7", [](VariantPlan& s) { s.header_kind = 7; }, 8},
        {"header kind 6", [](VariantPlan& s) { s.header_kind = 6; }, 0},
        {"selector 1", [](VariantPlan& s) { s.header_selector = 1; }, 52},
        {"selector 2", [](VariantPlan& s) { s.header_selector = 2; }, 34},
        {"selector 3", [](VariantPlan& s) { s.header_selector = 3; }, 0},
        {"trait extension", [](VariantPlan& s) { s.trait_extensions[3] = 300; }, 9},
        {"full author", [](VariantPlan& s) { s.authors[1] = std::string(16, 'z'); }, 15 * 8},
        {"long author", [](VariantPlan& s) { s.authors[0] = std::string(20, 'z'); }, 15 * 8},
        {"full name", [](VariantPlan& s) { s.name = std::u16string(128, u'n'); }, 127 * 16},
        {"description", [](VariantPlan& s) { s.description = u"ab"; }, 2 * 16},
        {"version 107", [](VariantPlan& s) { s.version = 107; }, 88},
        {"widgets", [](VariantPlan& s) { s.hud_widgets = 4; }, 16},
        {"short fields",
         [](VariantPlan& s) {
             s.short_fields = {1, 2};
         },
         32},
    };
    for (const auto& c : cases) {
        VariantPlan plan;
        c.change(plan);
        const auto built = build_variant(plan);
        EXPECT_EQ(static_cast<std::int64_t>(built.size_bits) - static_cast<std::int64_t>(base),
                  c.delta)
            << c.what;
        // A right length alone would not show that the parser follows the same choice, so each
        // changed variant is parsed as well.
        EXPECT_EQ(parse_text(built.bytes), "ok") << c.what;
    }
}

TEST(Variant, ShortFilesFailAtTheFirstFieldThatDoesNotFit) {
    const auto built = build_variant({});
    // Each row gives a range of prefix lengths in bytes, then the start and full width of the
    // field that no longer fits. With 13 bytes there are 104 bits, so the 64-bit field at bit 100
    // fails. With 45 bytes there are 360, one bit into the 3-bit selector at bit 359. The offsets
    // are written by hand, which makes this check independent of the builder's records.
    const struct {
        std::size_t from, to;
        std::uint64_t bit;
        std::uint32_t wanted;
    } cases[] = {
        {0, 3, 0, 32},     {4, 7, 32, 32},    {8, 8, 64, 4},    {9, 12, 68, 32},
        {13, 13, 100, 64}, {44, 44, 292, 64}, {45, 45, 359, 3}, {46, 46, 365, 32},
    };
    for (const auto& c : cases) {
        for (std::size_t length = c.from; length <= c.to; ++length) {
            const auto failed = parse_game_variant(prefix(built.bytes, length));
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error(), eof_error(c.bit, c.wanted)) << length << " bytes";
        }
    }
}

TEST(Variant, RichVariantKeepsWhatItRead) {
    const auto built = build_variant(test::rich_variant());
    const auto variant = parse_game_variant(built.bytes);
    ASSERT_TRUE(variant) << to_string(variant.error());
    EXPECT_EQ(variant->encoding_version, 107u);
    EXPECT_EQ(variant->header_kind, 5);
    EXPECT_EQ(variant->header_selector, 1);
    // "Hold" is found although its first slot is absent: slot 4 holds offset 8, and the later slot
    // 9, which points at "Capture", is ignored.
    EXPECT_EQ(variant->main_strings, (std::vector<std::string>{"Capture", "Hold", "Zone"}));
    EXPECT_EQ(variant->conditions.size(), 5u);
    EXPECT_EQ(variant->actions.size(), 21u);
    EXPECT_EQ(variant->triggers.size(), 4u);
    std::vector<int> action_types;
    for (const auto& action : variant->actions) {
        action_types.push_back(action.type);
    }
    EXPECT_EQ(action_types, (std::vector<int>{1,  1,  2,  2,  3,  4,  5,  9,  12, 19, 20,
                                              21, 29, 44, 54, 55, 64, 65, 66, 75, 76}));
    EXPECT_EQ(variant->triggers[3].label, std::uint8_t{15});
    EXPECT_EQ(variant->first_traits.extension, std::uint16_t{511});
    EXPECT_EQ(variant->second_traits.extension, std::nullopt);
    // In order: global numbers, global players, global objects, object numbers and object objects.
    EXPECT_EQ(variant->declarations, (DeclarationCounts{2, 2, 3, 1, 1}));
    // Indexes are stored plus one, so a stored 0 reads as no value, 1 as 0 and 511 as 510.
    EXPECT_EQ(variant->indexes, (std::array<std::optional<std::uint16_t>, 7>{
                                    std::nullopt, 0, 510, std::nullopt, 1, std::nullopt, 2}));
    // A bit's number is its word times 32 plus its place from the low end. Word 5 holding
    // 0x80000001 gives 160 and 191, and the top bit of word 63 gives 2047.
    EXPECT_EQ(variant->set_bits, (std::vector<std::uint16_t>{0, 160, 191, 2047}));
    // The first index and the constraint index are also stored plus one, with -1 for a stored 0.
    // Stored 127 and 15 become 126 and 14, and a filter without constraint 2 keeps -1.
    EXPECT_EQ(variant->object_filters,
              (std::vector<ObjectFilter>{{0, false, -1}, {126, true, 14}, {-1, true, -1}}));
}

// Every prefix of a valid variant is refused with `Eof` at the first field the prefix cannot
// hold, wanting that field's whole width.
TEST(Variant, EveryTruncatedPrefixFailsAtTheRecordedField) {
    // The rich variant ends with the version-107 block, so this second, version-106 variant covers
    // a stream that stops after the filter count.
    VariantPlan widgets;
    widgets.hud_widgets = 2;
    widgets.conditions = {"00101 0 000000000 0000000000 100"};
    for (const auto& built : {build_variant(test::rich_variant()), build_variant(widgets)}) {
        ASSERT_EQ(parse_text(built.bytes), "ok");
        for (std::size_t length = 0; length < built.bytes.size(); ++length) {
            const auto end = std::uint64_t{length} * 8;
            // Fields lie end to end in stream order, so the first one ending past the prefix is
            // where reading must stop. The comparison is strict because a field that ends exactly
            // at the cut still fits.
            const auto field =
                std::find_if(built.fields.begin(), built.fields.end(),
                             [end](const test::FieldRecord& f) { return f.start + f.width > end; });
            ASSERT_NE(field, built.fields.end());
            // Goes through validate_game_variant, while the short-file test above calls
            // parse_game_variant.
            const auto failed = validate_game_variant(prefix(built.bytes, length));
            ASSERT_FALSE(failed) << length << " bytes";
            ASSERT_EQ(failed.error(), eof_error(field->start, field->width))
                << length << " bytes: " << to_string(failed.error());
        }
    }
}

TEST(Variant, OnlyThePaddingOfTheLastByteMayFollow) {
    // Each loadout without its 7-bit field moves the end of the layout: the minimal variant ends
    // 1 bit before a byte boundary, with one such loadout on it, with two 7 bits after it.
    const struct {
        std::size_t loadouts_without_field;
        std::uint64_t trailing;
        const char* text;
    } cases[] = {
        {0, 0, "ok"},
        {1, 0, "ok"},
        {2, 0, "ok"},
        {1, 8, "not modelled: 8 bit(s) left after the variant"},
        {1, 20, "not modelled: 24 bit(s) left after the variant"},
        {0, 7, "not modelled: 9 bit(s) left after the variant"},
    };
    for (const auto& c : cases) {
        VariantPlan plan;
        std::fill_n(plan.loadouts_without_field.begin(), c.loadouts_without_field, true);
        plan.trailing_bits = c.trailing;
        EXPECT_EQ(parse_text(build_variant(plan).bytes), c.text)
            << c.loadouts_without_field << " " << c.trailing;
    }

    // The version-107 block read as version 106 is left over.
    VariantPlan v107;
    v107.version = 107;
    // Dropping 7 bits ends the layout on a byte boundary, 8831 - 7 + 88 = 8912 bits, so the
    // leftover below is exactly the 88-bit block with no padding added.
    v107.loadouts_without_field[0] = true;
    auto built = build_variant(v107);
    EXPECT_EQ(built.size_bits % 8, 0u);
    EXPECT_EQ(parse_text(built.bytes), "ok");
    // Only the version bits change; the block stays in the bytes, now with nothing to claim it.
    built.set("version", 106);
    EXPECT_EQ(parse_text(built.bytes), "not modelled: 88 bit(s) left after the variant");
}

}  // namespace
}  // namespace rizu_megalo
