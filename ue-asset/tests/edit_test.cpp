/*
 * Tests decoding, editing and re-encoding of package exports, using packages built in memory from
 * hand-laid bytes. The helpers build rows, then exports from rows, then a package from exports,
 * and package_of sends the result through the writer and the parser. The tests check text values
 * and data table rows on their own first, then loading and storing of exports, and last a full
 * edit that is rebuilt and read back. The expected bytes and offsets depend on the exact layouts
 * in the helpers, so a change there moves them.
 */
#include <gtest/gtest.h>

#include <string>

#include "byte_builder.hpp"
#include "ue_asset/carried_mappings.hpp"
#include "ue_asset/datatable.hpp"
#include "ue_asset/edit.hpp"
#include "ue_asset/package.hpp"
#include "ue_asset/props.hpp"
#include "ue_asset/text_value.hpp"
#include "ue_asset/usmap.hpp"

namespace ue_asset {
namespace {

using testing::ByteBuilder;
using testing::Bytes;

constexpr std::uint64_t kDataTableClass = 0x1001;
constexpr std::uint64_t kCampaignClass = 0x1002;
// Left out of script_objects on purpose, so loading an export of this class fails as a Blueprint
// class.
constexpr std::uint64_t kBlueprintClass = 0x2000;
constexpr std::int32_t kTableImport = -3;

// Names of the test packages, by index.
enum : std::uint32_t { kTableName, kA10, kA10Level, kA10Leaf, kTag, kA11, kCount };

const Usmap& mappings() {
    // Loaded once, on first use, and shared by all tests.
    static const Usmap usmap = *load_usmap(carried_mappings());
    return usmap;
}

ScriptObjectMap script_objects() {
    return {{kDataTableClass, "/Script/Engine/DataTable"},
            {kCampaignClass, "/Script/Rizu/RizuCampaignDataAsset"}};
}

// A scenario row as the game stores it: slots 0-3 and 7 hold values, 6 is zeroed.
Bytes scenario_row(std::uint32_t name, std::string_view code) {
    ByteBuilder b;
    // Each header word holds a count of values from bit 9 up, a count of slots to skip in the low
    // bits, 0x80 for a zero mask and 0x100 for the last word. The first covers slots 0-3; the
    // second skips 4 and 5 and covers 6 and 7. The mask 0x01 marks the first of those, slot 6, as
    // zeroed, so no data follows for it.
    b.put_u16(4 << 9).put_u16(2 << 9 | 2 | 0x80 | 0x100).put_u8(0x01);
    // The path is two names, each an index and a number, followed by an empty sub path of length
    // 0.
    b.put_u32(kA10Level).put_u32(0).put_u32(kA10Leaf).put_u32(0).put_i32(0);  // UnrealLevel
    // The length counts the closing NUL: "A10" is stored as 4 and then four bytes.
    b.put_i32(static_cast<std::int32_t>(code.size() + 1)).put_text(code).put_u8(0);
    for (std::uint8_t i = 0; i < 16; ++i)
        b.put_u8(static_cast<std::uint8_t>(0x40 + i));  // MapGuid
    b.put_bytes(write_text_value("Title of " + std::string(code)));
    // The tag is a struct, so it carries a property header of its own: one value, last word.
    b.put_u16(1 << 9 | 0x100).put_u32(kTag).put_u32(0);  // ProgressionUnlockTag
    ByteBuilder row;
    row.put_u32(name).put_u32(0).put_bytes(b.data());
    return row.take();
}

// Unrelated bytes behind the rows, there to show that decoding stops at the end of the rows and
// that an edit can carry the rest along.
const Bytes kAfterRows = {0xAB, 0xCD, 0xEF};

Bytes table_export(int rows) {
    ByteBuilder b;
    b.put_u16(1 << 9 | 0x100).put_i32(-7);  // DataTable: RowStruct only
    // The object's tail starts here: a flag that must be 0, then the row count.
    b.put_u32(0).put_u32(static_cast<std::uint32_t>(rows));
    for (int i = 0; i < rows; ++i)
        b.put_bytes(scenario_row(i == 0 ? kA10 : kA11, i == 0 ? "A10" : "A11"));
    b.put_bytes(kAfterRows);
    return b.take();
}

Bytes campaign_export() {
    ByteBuilder b;
    // One header word for three values: slots 0, 1 and 2 are the guid, the list and the type.
    b.put_u16(3 << 9 | 0x100);
    for (std::uint8_t i = 0; i < 16; ++i)
        b.put_u8(i);  // CampaignGuid
    b.put_u32(2);     // ScenarioList
    // Each list element is a block with its own header, holding the table reference and then the
    // row name.
    b.put_u16(2 << 9 | 0x100).put_i32(kTableImport).put_u32(kA10).put_u32(0);
    b.put_u16(2 << 9 | 0x100).put_i32(kTableImport).put_u32(kA11).put_u32(0);
    b.put_u8(1);   // CampaignType
    b.put_u32(0);  // the object's tail
    return b.take();
}

// A package with the given exports (each of the given class), parsed from its rebuilt bytes.
ZenPackage package_of(const std::vector<std::pair<std::uint64_t, Bytes>>& exports) {
    ZenPackage p;
    // The order must match the enum above. "A10" appears twice, at 1 as a row name and at 3 as the
    // leaf of the level path, so the two uses have separate indices.
    p.name_map.names = {"DT_Scenarios", "A10", "/Game/Maps/A10", "A10", "Tag.Unlock", "A11"};
    for (const std::string& n : p.name_map.names)
        p.name_map.hashes.push_back(name_hash(n));
    p.name_map.hash_version = 0xC1640000;
    p.import_map = {0x1234};
    for (const auto& [class_index, bytes] : exports) {
        ExportMapEntry e;
        // Must be taken before the bytes are appended below, while the size is still the start of
        // this export.
        e.offset = p.export_data.size();
        e.size = bytes.size();
        e.class_index = class_index;
        p.export_map.push_back(e);
        p.export_data.insert(p.export_data.end(), bytes.begin(), bytes.end());
    }
    p.has_trailing_tag = true;
    // Rebuilding and parsing makes the tests start from a package as the parser delivers it, not
    // from the partly filled struct above.
    return *parse_zen_package(*rebuild_package(p));
}

TEST(TextValue, Bytes) {
    // The length 4 counts the three letters and the NUL.
    EXPECT_EQ(write_text_value("abc"),
              (Bytes{2, 0, 0, 0, 0xFF, 1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}));
    // Text outside ASCII is stored as 16-bit units with a negative length: FE FF FF FF is -2, for
    // one letter and the terminator.
    EXPECT_EQ(write_text_value("\xC3\xA9"),
              (Bytes{2, 0, 0, 0, 0xFF, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xE9, 0, 0, 0}));
    EXPECT_EQ(write_text_value(""), (Bytes{2, 0, 0, 0, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
    // What is written decodes as a Text value, whole.
    const Bytes text = write_text_value("Mission");
    std::size_t pos = 0;
    auto v = decode_property(mappings(), PropertyType::of(PropertyKind::Text), "S", "T", text, pos);
    ASSERT_TRUE(v) << to_string(v.error());
    EXPECT_EQ(std::get<TextBytes>(*v).bytes, text);
}

TEST(DataTable, RowsDecodeAndEncodeByteForByte) {
    ByteBuilder tail;
    tail.put_u32(0)
        .put_u32(2)
        .put_bytes(scenario_row(kA10, "A10"))
        .put_bytes(scenario_row(kA11, "A11"));
    // Taken before the extra bytes go in, so it is the offset at which the decoder has to stop.
    const std::size_t rows_end = tail.size();
    tail.put_bytes(kAfterRows);
    auto rows = decode_data_table(mappings(), "RizuScenarioDataTableRow", tail.data());
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->end, rows_end);
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(rows->rows[1].name_index, kA11);
    const Block& row = rows->rows[1].properties;
    EXPECT_EQ(*find_property(row, 1), PropertyValue(std::string("A11")));
    // The kinds follow the row layout: the guid stays raw bytes, slot 6 is known only from the
    // zero mask, and slot 7 is the nested tag block.
    EXPECT_EQ(find_property(row, 2)->kind(), ValueKind::Native);
    EXPECT_EQ(find_property(row, 6)->kind(), ValueKind::Zeroed);
    EXPECT_EQ(find_property(row, 7)->kind(), ValueKind::Struct);
    auto bytes = encode_data_table_rows(mappings(), "RizuScenarioDataTableRow", rows->rows);
    ASSERT_TRUE(bytes) << bytes.error();
    // The encoder writes the flag and the count as well as the rows, so the comparison starts at
    // the beginning of the tail.
    EXPECT_EQ(*bytes, Bytes(tail.data().begin(),
                            tail.data().begin() + static_cast<std::ptrdiff_t>(rows_end)));

    // Eight zero bytes are a flag of 0 and a count of 0. Encoding no rows has to give the same
    // eight back.
    auto none = decode_data_table(mappings(), "RizuScenarioDataTableRow", Bytes(8, 0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rows.empty());
    EXPECT_EQ(none->end, 8u);
    EXPECT_EQ(*encode_data_table_rows(mappings(), "RizuScenarioDataTableRow", {}), Bytes(8, 0));
}

TEST(DataTable, Errors) {
    const Bytes row = scenario_row(kA10, "A10");
    struct Case {
        const char* what;
        Bytes tail;
        const char* text;
    };
    // A truncation message gives the offset of the field that could not be read: 4 for the count,
    // 8 for the first row's name index, 12 for its number. In "block cut", 0x25 is 37: 8 bytes of
    // flag and count, 8 of row name, 5 of property header and mask, and 16 for the two names of
    // the path. Only one of the sub path's four length bytes is left there.
    const Case cases[] = {
        {"three bytes", {0, 0, 0}, "data table tail truncated at 0"},
        {"count cut", {0, 0, 0, 0, 1, 0}, "data table tail truncated at 4"},
        {"flag 1", {1, 0, 0, 0, 0, 0, 0, 0}, "object trailer flag is 1, expected 0"},
        {"too many rows", ByteBuilder().put_u32(0).put_u32(100001).take(),
         "100001 rows is implausible"},
        {"name index cut", ByteBuilder().put_u32(0).put_u32(1).put_u16(0).take(),
         "data table tail truncated at 8"},
        {"name number cut", ByteBuilder().put_u32(0).put_u32(1).put_u32(1).take(),
         "data table tail truncated at 12"},
        {"block cut",
         ByteBuilder().put_u32(0).put_u32(1).put_bytes(std::span(row).first(30)).take(),
         "row 0: property data ends early at 0x25"},  // the sub path of UnrealLevel
        {"second row cut", ByteBuilder().put_u32(0).put_u32(2).put_bytes(row).put_u32(1).take(),
         nullptr},
    };
    for (const Case& c : cases) {
        auto rows = decode_data_table(mappings(), "RizuScenarioDataTableRow", c.tail);
        ASSERT_FALSE(rows) << c.what;
        if (c.text) {
            EXPECT_EQ(rows.error(), c.text) << c.what;
        } else {
            // This offset depends on the size of a row, so it is computed: flag and count, the
            // whole first row, then the second row's name index.
            EXPECT_EQ(rows.error(),
                      "data table tail truncated at " + std::to_string(8 + row.size() + 4))
                << c.what;
        }
    }
    // 100,000 rows are allowed (and then missing here).
    auto many = decode_data_table(mappings(), "RizuScenarioDataTableRow",
                                  ByteBuilder().put_u32(0).put_u32(100000).take());
    ASSERT_FALSE(many);
    // The limit is inclusive. 100000 passes the plausibility check and fails only at the first
    // missing row, while 100001 is refused outright.
    EXPECT_EQ(many.error(), "data table tail truncated at 8");

    DataTableRow bad;
    // Slot 1 is a string property, so a bool there cannot be encoded. The message names the kind
    // the schema asks for, not the kind of the value given.
    bad.properties.values.emplace_back(1, true);
    auto encoded = encode_data_table_rows(mappings(), "RizuScenarioDataTableRow", {&bad, 1});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(
        encoded.error(),
        "row 0: RizuScenarioDataTableRow.ScenarioName: Str is not a kind this encoder models");
}

TEST(EditExport, OpeningErrors) {
    // Export 2 is the header word 0x0300, which promises one value and is marked as last, with
    // nothing behind it. Its data therefore ends early at offset 2.
    const ZenPackage p = package_of({{kDataTableClass, table_export(1)},
                                     {kBlueprintClass, Bytes{0x00, 0x01}},
                                     {kDataTableClass, Bytes{0x00, 0x03}}});
    const ScriptObjectMap objects = script_objects();
    // Folds success and failure into one string, so each case below is a single comparison.
    auto open = [&](const ZenPackage& pkg, std::size_t index) {
        auto e = load_export_for_edit(pkg, mappings(), objects, index);
        return e ? std::string("opened") : e.error();
    };
    EXPECT_EQ(open(p, 0), "opened");
    // The package has exports 0 to 2; an index past them gets the same message as an unresolved
    // class.
    EXPECT_EQ(open(p, 3), "export 3 has a Blueprint class, which the usmap does not describe");
    EXPECT_EQ(open(p, 1), "export 1 has a Blueprint class, which the usmap does not describe");
    EXPECT_EQ(open(p, 2), "property data ends early at 0x2");
    ZenPackage outside = p;
    outside.export_map[0].size = outside.export_data.size() + 1;
    EXPECT_EQ(open(outside, 0), "export 0 out of range");
    // 5 plus the largest 64-bit value wraps round to 4, which would look in range to a check that
    // simply adds offset and size.
    outside.export_map[0].offset = 5;
    outside.export_map[0].size = ~std::uint64_t{0};
    EXPECT_EQ(open(outside, 0), "export 0 out of range");
}

TEST(EditExport, StoringUnchangedKeepsThePackageBytes) {
    const ZenPackage p =
        package_of({{kDataTableClass, table_export(2)}, {kCampaignClass, campaign_export()}});
    const Bytes before = *rebuild_package(p);
    ZenPackage edited = p;
    // The second export is loaded from the package that the first store has already changed, so
    // the test also covers stores made one after another.
    for (std::size_t i = 0; i < 2; ++i) {
        auto e = load_export_for_edit(edited, mappings(), script_objects(), i);
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->export_index, i);
        ASSERT_TRUE(store_edited_export(edited, mappings(), *e));
    }
    EXPECT_EQ(*rebuild_package(edited), before);

    // A failed store changes nothing.
    auto e = *load_export_for_edit(edited, mappings(), script_objects(), 1);
    // Slot 2 is CampaignType, a byte, so encoding the string has to fail. The comparison at the
    // end then shows that the package was left untouched.
    set_property(e.properties, 2, std::string("not a byte"));
    auto stored = store_edited_export(edited, mappings(), e);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(),
              "RizuCampaignDataAsset.CampaignType: Byte is not a kind this encoder models");
    EXPECT_EQ(*rebuild_package(edited), before);
}

// Finds a slot by property name, so the edits below do not depend on slot numbers written out by
// hand.
std::uint16_t slot_of(std::string_view struct_name, std::string_view property) {
    const std::uint16_t count = schema_slot_count(mappings(), struct_name);
    for (std::uint16_t slot = 0; slot < count; ++slot) {
        const PropertySchema* p = schema_property_at_slot(mappings(), struct_name, slot);
        // The lookup can give null for a slot, which is passed over.
        if (p && p->name == property) return slot;
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has
    // to be returned.
    ADD_FAILURE() << struct_name << " has no " << property;
    return 0;
}

// The edits map registration makes: clone a table row under a new name with new values, and
// append a row handle to the campaign asset's ScenarioList; both packages rebuilt and read back.
TEST(EditExport, CloneARowAndGrowTheScenarioList) {
    const std::string row_struct = "RizuScenarioDataTableRow";
    ZenPackage table = package_of({{kDataTableClass, table_export(2)}});
    auto opened = load_export_for_edit(table, mappings(), script_objects(), 0);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->class_name, "DataTable");
    auto rows = decode_data_table(mappings(), row_struct, opened->tail);
    ASSERT_TRUE(rows) << rows.error();
    // rows->end counts from the start of the tail, not from the start of the export.
    const Bytes after_rows(opened->tail.begin() + static_cast<std::ptrdiff_t>(rows->end),
                           opened->tail.end());
    EXPECT_EQ(after_rows, kAfterRows);

    // Starts as a copy of row 0, so the properties not set below, such as the unlock tag, keep
    // that row's values. Interning the name first gives the index the row needs.
    DataTableRow row{*intern_name(table, "M10"), 0, rows->rows[0].properties};
    set_property(row.properties, slot_of(row_struct, "ScenarioName"), std::string("M10"));
    set_property(row.properties, slot_of(row_struct, "MapGuid"), NativeBytes{Bytes(16, 0x5A)});
    // The accented letter makes the title take the 16-bit text form.
    set_property(row.properties, slot_of(row_struct, "MissionTitle"),
                 TextBytes{write_text_value("Tíde")});
    set_property(
        row.properties, slot_of(row_struct, "UnrealLevel"),
        SoftObjectPath{
            {*intern_name(table, "/Game/Maps/M10"), 0}, {*intern_name(table, "M10"), 0}, ""});
    // Pushes a copy; row itself is kept for the comparison after reading back.
    rows->rows.push_back(row);

    // The export is put together by hand because the new row lies in the tail, not among the
    // properties. The order has to be property block, rows, then the bytes after them, or loading
    // would split the export in the wrong places.
    auto block = encode_properties(opened->properties.values, mappings(), "DataTable");
    ASSERT_TRUE(block) << to_string(block.error());
    auto encoded_rows = encode_data_table_rows(mappings(), row_struct, rows->rows);
    ASSERT_TRUE(encoded_rows) << encoded_rows.error();
    Bytes data = *block;
    data.insert(data.end(), encoded_rows->begin(), encoded_rows->end());
    data.insert(data.end(), after_rows.begin(), after_rows.end());
    ASSERT_TRUE(replace_export_bytes(table, 0, data));
    auto table_bytes = rebuild_package(table);
    ASSERT_TRUE(table_bytes) << to_string(table_bytes.error());

    auto reread = parse_zen_package(*table_bytes);
    ASSERT_TRUE(reread) << to_string(reread.error());
    // Three names were interned but only two are new, as the second "M10" finds the first: 6 + 2 =
    // 8.
    EXPECT_EQ(reread->name_map.names.size(), kCount + 2);
    auto again = load_export_for_edit(*reread, mappings(), script_objects(), 0);
    ASSERT_TRUE(again) << again.error();
    auto new_rows = decode_data_table(mappings(), row_struct, again->tail);
    ASSERT_TRUE(new_rows) << new_rows.error();
    ASSERT_EQ(new_rows->rows.size(), 3u);
    const DataTableRow& added = new_rows->rows[2];
    EXPECT_EQ(reread->name_map.names[added.name_index], "M10");
    EXPECT_EQ(added.properties, row.properties);
    // The source row must be unchanged, which shows that the edits went to the copy alone.
    EXPECT_EQ(new_rows->rows[0].properties, rows->rows[0].properties);
    EXPECT_EQ(
        Bytes(again->tail.begin() + static_cast<std::ptrdiff_t>(new_rows->end), again->tail.end()),
        kAfterRows);

    ZenPackage campaign = package_of({{kCampaignClass, campaign_export()}});
    auto asset = load_export_for_edit(campaign, mappings(), script_objects(), 0);
    ASSERT_TRUE(asset) << asset.error();
    const std::uint16_t list_slot = slot_of(asset->class_name, "ScenarioList");
    auto* list = std::get_if<ArrayValue>(find_property(asset->properties, list_slot));
    ASSERT_NE(list, nullptr);
    // Copies the last handle, so the new one keeps its table reference and only the row name is
    // replaced.
    Block handle = std::get<Block>(list->items.back());
    set_property(handle, slot_of("DataTableRowHandle", "RowName"),
                 Name{*intern_name(campaign, "M10"), 0});
    // list points into the properties that set_property is about to overwrite, so the array is
    // copied first and the copy is extended.
    ArrayValue grown = *list;
    grown.items.push_back(handle);
    set_property(asset->properties, list_slot, grown);
    // Here the change lies in the properties alone, so the ordinary store is enough and no bytes
    // are joined by hand.
    ASSERT_TRUE(store_edited_export(campaign, mappings(), *asset));
    auto campaign_bytes = rebuild_package(campaign);
    ASSERT_TRUE(campaign_bytes);

    auto reread_campaign = parse_zen_package(*campaign_bytes);
    ASSERT_TRUE(reread_campaign);
    auto reopened = load_export_for_edit(*reread_campaign, mappings(), script_objects(), 0);
    ASSERT_TRUE(reopened) << reopened.error();
    const auto& items = std::get<ArrayValue>(*find_property(reopened->properties, list_slot)).items;
    ASSERT_EQ(items.size(), 3u);
    const Block& last = std::get<Block>(items.back());
    // Slot 0 is the table reference carried over from the copied handle.
    EXPECT_EQ(*find_property(last, 0), PropertyValue(ObjectRef{kTableImport}));
    // "M10" was new to this package, so interning put it at the end of the name list.
    EXPECT_EQ(std::get<Name>(*find_property(last, 1)).index,
              reread_campaign->name_map.names.size() - 1);
    // The four zero bytes after the properties have to survive the longer list in front of them.
    EXPECT_EQ(reopened->tail, (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace ue_asset
