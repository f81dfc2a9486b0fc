/*
 * Turns a VariantPlan into one complete variant, writing its fields in stream order through a
 * single BitWriter. build_variant drives the work: helpers write runs of zero fields, texts, trait
 * sets and string tables, and the writer's bytes, bit length and field records come back together.
 * Counts and selectors go out before the data they govern, and plan values are passed on without a
 * range check here, so a plan has to fit the field widths. Field boundaries matter as much as
 * values, because tests compare the recorded starts and widths with the parser's errors.
 */
#include "variant_builder.hpp"

#include <stdexcept>

namespace rizu_megalo::test {

namespace {

// Bit width of each trait row, in stream order. The rows add up to 116 bits, so a trait set takes
// 117 bits with its presence bit, or 126 with an extension. Resizing a row moves every later field
// and changes the lengths the tests expect.
constexpr std::array<std::uint32_t, 34> trait_widths{4, 3, 4, 3, 4, 4, 2, 3, 2, 2, 4, 4,
                                                     8, 8, 4, 2, 2, 2, 2, 2, 2, 8, 5, 4,
                                                     4, 2, 3, 2, 2, 3, 4, 3, 3, 2};

// Writes a zero for each width as a field of its own. Merging {4, 1} into one 5-bit zero would
// give the same bits but another field record, and the truncation test would then expect the wrong
// start or width.
void put_fields(BitWriter& w, std::initializer_list<std::uint32_t> widths) {
    for (const auto width : widths) {
        w.put(0, width);
    }
}

// Stops at max units and adds a zero unit only when the text is shorter than that. With 8-bit
// units and max 16, "bob" takes 4 units or 32 bits, an empty text takes 1 unit, and texts of 16 or
// 20 characters both take exactly 16 units.
template <class Text>
void put_text_units(BitWriter& w, const Text& text, std::uint32_t unit_bits, std::size_t max) {
    std::size_t i = 0;
    for (; i < text.size() && i < max; ++i) {
        w.put(static_cast<std::uint64_t>(text[i]), unit_bits);
    }
    if (i < max) {
        w.put(0, unit_bits);
    }
}

void put_traits(BitWriter& w, const std::optional<std::uint16_t>& extension, std::string name) {
    for (std::size_t row = 0; row < trait_widths.size(); ++row) {
        // The extension sits between rows 25 and 26, not at the end of the set. Its presence bit
        // is always written, so an extension of 0 takes 10 bits while an absent one takes 1.
        if (row == 26) {
            w.put(extension ? 1 : 0, 1);
            if (extension) {
                w.put(*extension, 9);
            }
        }
        // Each value is its row number, cut to the row's width.
        const auto width = trait_widths[row];
        // For example, row 33 in 2 bits becomes 33 & 3 = 1, and row 26 in 3 bits becomes 2. Only
        // row 0 carries the name, so a lookup finds the first 4 bits of the set.
        w.put(row & ((1u << width) - 1), width, row == 0 ? name : std::string());
    }
}

}  // namespace

// An empty table is just its count. A team table holding "Red" takes 1 + 12 + 5 + 6 + 1 + 32 = 57
// bits: count, slot flags, one offset, size, compressed flag and four bytes.
void put_string_table(BitWriter& w, const StringTablePlan& table, std::uint32_t count_bits,
                      std::uint32_t offset_bits, std::uint32_t size_bits, const std::string& name) {
    w.put(table.strings.size(), count_bits, name + " count");
    for (const auto& slots : table.strings) {
        for (const auto& slot : slots) {
            // Each flag is followed at once by its offset when set, so flags and offsets are
            // interleaved rather than grouped.
            w.put(slot ? 1 : 0, 1);
            if (slot) {
                w.put(*slot, offset_bits);
            }
        }
    }
    if (table.strings.empty()) {
        return;
    }
    // An explicit size changes only this number, and the flag changes only its own bit. The loop
    // below still writes the whole buffer as it stands, so a plan can make the size and the bytes
    // disagree.
    w.put(table.size.value_or(table.buffer.size()), size_bits, name + " size");
    w.put(table.compressed ? 1 : 0, 1, name + " compressed");
    for (const auto byte : table.buffer) {
        w.put(byte, 8);
    }
}

StringTablePlan StringTablePlan::of(std::initializer_list<std::string_view> texts) {
    StringTablePlan table;
    for (const auto text : texts) {
        std::array<std::optional<std::uint64_t>, 12> slots{};
        // Read before the text is appended, so it is the offset of the text's first byte.
        // "Capture", "Hold" and "Zone" get 0, 8 and 13, and the buffer ends up 18 bytes long.
        slots[0] = table.buffer.size();
        table.strings.push_back(slots);
        table.buffer.insert(table.buffer.end(), text.begin(), text.end());
        table.buffer.push_back(0);
    }
    return table;
}

// Searches from the start of the stream, so the earliest field wins when a name repeats. The
// reference points into the fields vector and must not outlive it.
const FieldRecord& BuiltVariant::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) {
            return f;
        }
    }
    throw std::out_of_range("no field named " + std::string(name));
}

// Overwrites the field in place, highest bit first, and drops value bits above its width. Nothing
// is inserted or removed: changing a count or the version leaves the dependent data as it was
// built. Setting "version", 32 bits at bit 0, to 106 makes the first four bytes 00 00 00 6A.
void BuiltVariant::set(std::string_view name, std::uint64_t value) {
    const FieldRecord f = field(name);
    for (std::uint32_t i = 0; i < f.width; ++i) {
        const auto bit = (value >> (f.width - 1 - i)) & 1;
        const auto position = f.start + i;
        // Stream bit 0 is the top bit of byte 0, so position 10 is in byte 1 under the mask 0x80
        // >> 2 = 0x20.
        const auto mask = static_cast<std::uint8_t>(0x80u >> (position % 8));
        bytes[position / 8] = static_cast<std::uint8_t>(bit ? (bytes[position / 8] | mask)
                                                            : (bytes[position / 8] & ~mask));
    }
}

BuiltVariant build_variant(const VariantPlan& plan) {
    BitWriter w;
    // Header.
    w.put(plan.version, 32, "version");
    w.put(0, 32);
    w.put(plan.header_kind, 4, "header kind");
    w.put(0, 32);
    // These start at bit 100, which puts the selector at bit 359 and the first author at bit 405.
    // The short-file test spells out several header offsets as numbers, so a change here must be
    // matched there.
    put_fields(w, {64, 64, 64, 64, 3});
    w.put(plan.header_selector, 3, "header selector");
    put_fields(w, {3, 32, 8});
    for (const auto& author : plan.authors) {
        put_fields(w, {64, 64});
        put_text_units(w, author, 8, 16);
        w.put(0, 1);
    }
    put_text_units(w, plan.name, 16, 128);
    put_text_units(w, plan.description, 16, 128);
    // The kind is written near the start, but its extra field comes only after the texts. Kinds 4
    // and 5 add 32 bits, kind 7 adds 8 and other kinds add none.
    if (plan.header_kind == 4 || plan.header_kind == 5) {
        w.put(0xDEADBEEF, 32);
    } else if (plan.header_kind == 7) {
        w.put(0xA5, 8);
    }
    // Selector 1 adds 52 bits, selector 2 adds 34 and other values add nothing.
    if (plan.header_selector == 1) {
        put_fields(w, {8, 2, 2, 8, 32});
    } else if (plan.header_selector == 2) {
        put_fields(w, {2, 32});
    }

    // Options and player traits.
    w.put(0, 1);
    w.put(1, 1, "option flag");
    put_fields(w, {1, 1, 1});
    w.put(200, 8, "option value 0");
    w.put(17, 5);
    w.put(0, 4);
    w.put(99, 7);
    w.put(0, 5);
    put_fields(w, {1, 1, 1, 1});
    // The block values 1 to 8 all fit: the two 4-bit fields hold 6 and 7.
    constexpr std::array<std::uint32_t, 8> block_widths{6, 7, 8, 8, 8, 4, 4, 6};
    for (std::size_t i = 0; i < block_widths.size(); ++i) {
        w.put(i + 1, block_widths[i], i == 0 ? "option block" : "");
    }
    put_traits(w, plan.trait_extensions[0], "first traits");
    w.put(0, 1);
    w.put(3, 2, "trait options");
    w.put(31, 5);
    w.put(63, 6);
    put_traits(w, plan.trait_extensions[1], "second traits");
    put_fields(w, {8, 8});
    for (int set = 0; set < 3; ++set) {
        put_traits(w, plan.trait_extensions[2 + set], "");
    }
    put_fields(w, {7, 7, 7, 3, 3, 2});

    // Teams and loadouts.
    for (std::size_t team = 0; team < plan.team_names.size(); ++team) {
        w.put(team, 4);
        // The count has 1 bit, so a team can hold at most one string, with offsets up to 31 and a
        // size up to 63.
        put_string_table(w, plan.team_names[team], 1, 5, 6, "team " + std::to_string(team));
        put_fields(w, {4, 1, 32, 32, 32, 5});
    }
    w.put(0, 2);
    // The flag is inverted: 1 means the 7-bit field is left out. A loadout takes 37 bits with the
    // field and 30 without.
    for (const bool without_field : plan.loadouts_without_field) {
        w.put(0, 1);
        w.put(without_field ? 1 : 0, 1);
        if (!without_field) {
            w.put(0, 7);
        }
        put_fields(w, {8, 8, 8, 4});
    }

    // String tables and the blocks before the script.
    w.put(0, 5, "player trait count");
    w.put(0, 5, "user option count");
    put_string_table(w, plan.main_strings, 7, 15, 15, "main strings");
    w.put(0, 7);
    put_string_table(w, plan.later_tables[0], 1, 9, 9, "first later table");
    put_string_table(w, plan.later_tables[1], 1, 12, 12, "second later table");
    put_string_table(w, plan.later_tables[2], 1, 9, 9, "third later table");
    put_fields(w, {5, 5});
    w.put(plan.short_fields.size(), 6, "short fields");
    for (const auto value : plan.short_fields) {
        w.put(value, 16);
    }
    w.put(0, 1);
    for (int i = 0; i < 15; ++i) {
        w.put(0, 32);
    }
    w.put(0, 1);
    w.put(4321, 16, "script value");
    put_fields(w, {1, 1});
    for (int i = 0; i < 82; ++i) {
        w.put(0, 32);
    }

    // Script.
    w.put(plan.conditions.size(), 10, "conditions count");
    for (std::size_t i = 0; i < plan.conditions.size(); ++i) {
        w.put_text(plan.conditions[i], "condition " + std::to_string(i));
    }
    w.put(plan.actions.size(), 11, "actions count");
    for (std::size_t i = 0; i < plan.actions.size(); ++i) {
        w.put_text(plan.actions[i], "action " + std::to_string(i));
    }
    w.put(plan.triggers.size(), 9, "triggers count");
    for (std::size_t i = 0; i < plan.triggers.size(); ++i) {
        w.put_text(plan.triggers[i], "trigger " + std::to_string(i));
    }

    // Statistics and variable declarations.
    w.put(plan.statistics, 3, "statistics");
    for (std::uint64_t i = 0; i < plan.statistics; ++i) {
        put_fields(w, {7, 2, 2, 1});
    }
    // Declarations run through global, player, object and team scope, each listing numbers,
    // timers, teams, players and objects, with entries right after their count. Count widths vary:
    // global objects use 5 bits and object teams only 2.
    w.put(plan.global_numbers.size(), 4, "global numbers");
    for (const auto& number : plan.global_numbers) {
        w.put_text(number);
        w.put(0, 2);
    }
    w.put(0, 4, "global timers");
    w.put(0, 4, "global teams");
    w.put(plan.global_players, 4, "global players");
    for (std::uint64_t i = 0; i < plan.global_players; ++i) {
        w.put(1, 2);
    }
    w.put(plan.global_objects, 5, "global objects");
    for (std::uint64_t i = 0; i < plan.global_objects; ++i) {
        w.put(2, 2);
    }
    w.put(0, 4, "player numbers");
    w.put(0, 3, "player timers");
    w.put(0, 3, "player teams");
    w.put(0, 3, "player players");
    w.put(0, 3, "player objects");
    w.put(plan.object_numbers.size(), 4, "object numbers");
    for (const auto& number : plan.object_numbers) {
        w.put_text(number);
        w.put(3, 2);
    }
    w.put(0, 3, "object timers");
    w.put(0, 2, "object teams");
    w.put(0, 3, "object players");
    w.put(plan.object_objects, 3, "object objects");
    for (std::uint64_t i = 0; i < plan.object_objects; ++i) {
        w.put(0, 2);
    }
    w.put(0, 4, "team numbers");
    w.put(0, 3, "team timers");
    w.put(0, 3, "team teams");
    w.put(0, 3, "team players");
    w.put(0, 3, "team objects");

    // Widgets, indexes, set bits and object filters.
    w.put(plan.hud_widgets, 3, "hud widgets");
    for (std::uint64_t i = 0; i < plan.hud_widgets; ++i) {
        w.put(i, 4);
    }
    // Indexes and set words have no count. All 7 and all 64 are written even when zero, for 63 and
    // 2048 bits.
    for (std::size_t i = 0; i < plan.indexes.size(); ++i) {
        w.put(plan.indexes[i], 9, i == 0 ? "indexes" : "");
    }
    for (std::size_t i = 0; i < plan.set_words.size(); ++i) {
        w.put(plan.set_words[i], 32, i == 0 ? "set words" : "");
    }
    w.put(plan.object_filters.size(), 5, "object filters count");
    for (std::size_t i = 0; i < plan.object_filters.size(); ++i) {
        const auto& filter = plan.object_filters[i];
        const auto name = "object filter " + std::to_string(i);
        w.put(filter.first_index, 7, name);
        w.put(filter.constraint, 3, name + " constraint");
        // A filter takes 21 bits with constraint 2 and 17 otherwise; constraint_index is ignored
        // for the other constraints.
        if (filter.constraint == 2) {
            w.put(filter.constraint_index, 4);
        }
        w.put(filter.tail, 7);
    }
    // The block is 32 + 7 * 8 = 88 bits and is written for exactly this version.
    if (plan.version == 107) {
        w.put(0x12345678, 32, "version 107 block");
        for (int i = 0; i < 7; ++i) {
            w.put(static_cast<std::uint64_t>(i), 8);
        }
    }
    for (std::uint64_t i = 0; i < plan.trailing_bits; ++i) {
        w.put(0, 1, i == 0 ? "trailing" : "");
    }
    return {w.bytes(), w.size_bits(), w.fields()};
}

// The tests check many of these values, counts and orders literally, so an edit here usually needs
// one in variant_test.cpp.
VariantPlan rich_variant() {
    VariantPlan plan;
    plan.version = 107;
    plan.header_kind = 5;
    plan.header_selector = 1;
    plan.authors = {std::string(16, 'a'), "bob"};
    plan.name = std::u16string(128, u'N');
    plan.description = u"A short description";
    // 511 is the largest 9-bit value, and the present 0 is distinct from the absent extensions
    // beside it.
    plan.trait_extensions = {std::uint16_t{511}, std::nullopt, std::uint16_t{0}, std::nullopt,
                             std::uint16_t{7}};
    plan.team_names[0] = StringTablePlan::of({"Red"});
    plan.team_names[3] = StringTablePlan::of({"Blue"});
    // Marks loadouts 0, 3, up to 27, ten of the thirty, so both loadout shapes occur.
    for (std::size_t i = 0; i < plan.loadouts_without_field.size(); i += 3) {
        plan.loadouts_without_field[i] = true;
    }
    plan.main_strings = StringTablePlan::of({"Capture", "Hold", "Zone"});
    plan.main_strings.strings[1][0].reset();
    plan.main_strings.strings[1][4] = 8;  // "Hold" through a later slot
    plan.main_strings.strings[1][9] = 0;  // dropped: only the first present slot counts
    plan.later_tables[0] = StringTablePlan::of({"x"});
    plan.later_tables[1] = StringTablePlan::of({"yy"});
    plan.later_tables[1].strings[0][11] = 1;
    plan.later_tables[2] = StringTablePlan::of({""});
    plan.short_fields = {1, 2, 65535};
    plan.conditions = {
        // Type 1: a number (kind 8) against a player, comparison 5.
        "00001 1 111111111 1111111111 000 001000 00011 001 00 00101 101",
        // Type 1: an object (kind 1) against a team (kind 0), comparison 0.
        "00001 0 000000001 0000000010 010 001 00011 10 011 000 00000 000",
        // Type 2: two objects of kinds 0 and 4.
        "00010 0 000000000 0000000000 000 00001 100 11111",
        // Type 3: a player and a value.
        "00011 1 000000011 0000000111 00 10101 11111",
        // Type 5: a timer.
        "00101 0 000000000 0000000000 100",
    };
    // The first group is the type, 7 bits here and 5 in a condition. In type 2 a 0 bit says that
    // the option follows and a 1 that it is absent, the reverse of the trait extension's presence
    // bit.
    plan.actions = {
        "0000001 00 000 00001 0100 010000",                  // 1: team target, kind 16
        "0000001 01 00 00011 0000 000000 0000000000000001",  // 1: player target, literal
        // 2: both options present, then both absent.
        "0000010 0 10000000000 000 00000 000 00001 0 1111 101 00000001 00000010 00000011 11111111",
        "0000010 1 001 00010 01 000 00001 1 000 11111111 11111111 11111111 00000000",
        "0000011 010 00001 11",                                      // 3
        "0000100 000 00000 101",                                     // 4: player set 5
        "0000101 000 00000 01011",                                   // 5: icon 10
        "0001001 000 000100 0101 011 101 00011 0001",                // 9
        "0001100 100 00010 011",                                     // 12: player set 3
        "0010011 000 00000 00 00111",                                // 19
        "0010100 111111111",                                         // 20
        "0010101",                                                   // 21
        "0011101 00 00000 00 11111",                                 // 29
        "0101100 000 00000 10",                                      // 44
        "0110110 000 00000 000111 11111",                            // 54: number kind 7
        "0110111 000 00000 000010 00001 010",                        // 55: number kind 2
        "1000000 000 00000 0001 010011",                             // 64: number kind 19
        "1000001 000 00000 0000 000000 1010101010101010",            // 65
        "1000010 000 00000 100 00000 000100 1111",                   // 66: number kind 4
        "1001011 0000000000 10 11",                                  // 75
        "1001100 1111111111 00 100 00001 01 00 00010 001000 00000",  // 76
    };
    // Only the last trigger, starting with 101, has the extra group 0 1111, which the test reads
    // back as label 15.
    plan.triggers = {
        "000 111 111111111 1111111111 1111111111 11111111111",
        "001 000 000000000 0000000101 0000000000 00000000011",
        "011 010 000000001 0000000001 0000000001 00000000001",
        "101 000 0 1111 000000000 0000000000 0000000000 00000000000",
    };
    plan.statistics = 2;
    // A number of kind 0 carries a 16-bit literal, here 7, while kind 16 has nothing after its 6
    // bits.
    plan.global_numbers = {"000000 0000000000000111", "010000"};
    plan.global_players = 2;
    plan.global_objects = 3;
    plan.object_numbers = {"001000 11111"};
    plan.object_objects = 1;
    plan.hud_widgets = 4;
    plan.indexes = {0, 1, 511, 0, 2, 0, 3};
    plan.set_words[0] = 1;
    plan.set_words[5] = 0x80000001u;
    plan.set_words[63] = 0x80000000u;
    plan.object_filters = {{1, 0, 0, 0}, {127, 2, 15, 0x55}, {0, 2, 0, 0}};
    // These bits must stay within the last byte, because the tests expect this variant to parse.
    plan.trailing_bits = 3;
    return plan;
}

}  // namespace rizu_megalo::test
