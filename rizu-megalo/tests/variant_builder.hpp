#pragma once

// Test-only builder of whole game variants. A `VariantPlan` holds every choice the layout leaves
// to the file; by default it describes the smallest version-106 variant (every count 0, every
// text empty), 8831 bits long. Script elements and number declarations are given as bit texts
// (see `BitWriter::put_text`), so a test can place any element, modelled or not.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bit_writer.hpp"

namespace rizu_megalo::test {

struct StringTablePlan {
    // For each string its twelve slots: an offset where the slot is present.
    std::vector<std::array<std::optional<std::uint64_t>, 12>> strings;
    std::vector<std::uint8_t> buffer;
    std::optional<std::uint64_t> size;  // written in place of the buffer's length when set
    bool compressed = false;

    // One string per text, each at its first slot, over the texts laid end to end with their
    // zero bytes.
    static StringTablePlan of(std::initializer_list<std::string_view> texts);
};

// Writes one table with the given widths; its count, size and flag fields are named
// "<name> count", "<name> size" and "<name> compressed".
void put_string_table(BitWriter& w, const StringTablePlan& table, std::uint32_t count_bits,
                      std::uint32_t offset_bits, std::uint32_t size_bits, const std::string& name);

struct ObjectFilterPlan {
    std::uint64_t first_index = 0;       // 7 bits, stored plus one
    std::uint64_t constraint = 0;        // 3 bits
    std::uint64_t constraint_index = 0;  // 4 bits, written only for constraint 2
    std::uint64_t tail = 0;              // 7 bits
};

struct VariantPlan {
    std::uint64_t version = 106;
    std::uint64_t header_kind = 0;
    std::uint64_t header_selector = 0;
    std::array<std::string, 2> authors;  // 8-bit units; 16 or more take no terminator
    std::u16string name;                 // 128 or more units take no terminator
    std::u16string description;
    // The optional 9-bit value of each of the five trait sets, in stream order.
    std::array<std::optional<std::uint16_t>, 5> trait_extensions{};
    std::array<StringTablePlan, 8> team_names;
    std::array<bool, 30> loadouts_without_field{};
    StringTablePlan main_strings;
    std::array<StringTablePlan, 3> later_tables;  // widths (9, 9), (12, 12), (9, 9)
    std::vector<std::uint16_t> short_fields;      // up to 63 fields of 16 bits
    std::vector<std::string> conditions;
    std::vector<std::string> actions;
    std::vector<std::string> triggers;
    std::uint64_t statistics = 0;
    std::vector<std::string> global_numbers;  // number operands, each followed by 2 bits
    std::uint64_t global_players = 0;
    std::uint64_t global_objects = 0;
    std::vector<std::string> object_numbers;
    std::uint64_t object_objects = 0;
    std::uint64_t hud_widgets = 0;
    std::array<std::uint16_t, 7> indexes{};  // stored values of the 9-bit fields
    std::array<std::uint32_t, 64> set_words{};
    std::vector<ObjectFilterPlan> object_filters;
    std::uint64_t trailing_bits = 0;  // zero bits after the layout
};

struct BuiltVariant {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size_bits = 0;
    std::vector<FieldRecord> fields;  // every field, in stream order

    // The first field of that name; throws when there is none.
    const FieldRecord& field(std::string_view name) const;
    // Rewrites the bits of the first field of that name.
    void set(std::string_view name, std::uint64_t value);
};

BuiltVariant build_variant(const VariantPlan& plan);

// A variant that uses every part of the layout: both header extensions, full-length texts, trait
// extensions, strings in every table, script elements of every modelled shape, declarations,
// widgets, set bits and object filters, in version 107.
VariantPlan rich_variant();

}  // namespace rizu_megalo::test
