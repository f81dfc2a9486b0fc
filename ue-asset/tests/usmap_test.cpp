/*
 * Checks the usmap reader by handing it byte images built in memory and comparing the loaded
 * schema, or the error text, with what the layout should give. Broken images are laid out by
 * offset with ByteBuilder, so an error position can be worked out by hand; well-formed ones come
 * from UsmapWriter, in places patched afterwards. The slot tests share one loaded image through a
 * fixture and ask which property a slot number reaches along a chain of supers. The last test
 * applies the same loader and slot lookups to the carried mappings, so a failure in the earlier
 * tests can also show up there.
 */
#include <gtest/gtest.h>

#include <string>

#include "byte_builder.hpp"
#include "ue_asset/carried_mappings.hpp"
#include "ue_asset/usmap.hpp"
#include "usmap_writer.hpp"

namespace ue_asset {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using tools::UsmapWriter;
using K = PropertyKind;

PropertyType T(PropertyKind k) {
    return PropertyType::of(k);
}

// Folds both outcomes into one string, so a table case that loads by mistake shows up as a text
// mismatch. The error is read only when the load failed.
std::string load_error(const Bytes& bytes) {
    auto r = load_usmap(bytes);
    return r ? std::string("loaded") : to_string(r.error());
}

// Header of a version 4 file without versioning block: magic, version, has-versioning 0,
// compression 0, two sizes; the name count goes at 16.
ByteBuilder v4_header() {
    ByteBuilder b;
    // The sizes stay zero even in cases that append a body. The bad-index case still gets as far
    // as its struct table, so the reader does not let these sizes limit an uncompressed body.
    b.u16(0, 0x30C4).u8(2, 4).u32(3, 0).u8(7, 0).u32(8, 0).u32(12, 0);
    return b;
}

TEST(Usmap, HeaderAndBodyErrors) {
    // With has-versioning set and one custom version: C = 23 + 20 = 43.
    ByteBuilder versioned;
    // The custom version count sits at 15 and its entries start at 19. One entry takes 20 bytes,
    // so padding to 39 ends the image exactly where the changelist would begin.
    versioned.u16(0, 0x30C4).u8(2, 4).u32(3, 1).u32(7, 0).u32(11, 0).i32(15, 1).pad_to(39);
    ByteBuilder negative = versioned;
    // The image is padded well past the count so that lack of data cannot explain the failure. A
    // count of -1 must itself be refused, and is reported as data ending at 19 (0x13), just after
    // the count.
    negative.i32(15, -1).pad_to(64);
    ByteBuilder no_changelist = versioned;
    ByteBuilder no_compression = versioned;
    // Adding the four changelist bytes moves the failure from 39 (0x27) to 43 (0x2b), the offset
    // of the compression byte.
    no_compression.u32(39, 0);
    ByteBuilder compressed = v4_header();
    // In version 4 without a versioning block the compression byte is at 7. A nonzero method has
    // to stop the load there, before the body is taken for plain data.
    compressed.u8(7, 2).u32(16, 0);
    // Version 0: the compression byte at 3, then the first size cut short.
    const ByteBuilder missing_size{0xC4, 0x30, 0x00, 0x00, 0x01, 0x02};
    ByteBuilder missing_names = v4_header();
    ByteBuilder short_name = v4_header();
    // The name claims 5 bytes but 3 follow. The error names 22 (0x16), where the text starts, not
    // the point where the bytes run out.
    short_name.u32(16, 1).u16(20, 5).text(22, "abc");
    ByteBuilder bad_index = v4_header();
    // One name "S", no enums, then one struct whose name index is 7. With a single name only index
    // 0 exists, so the lookup must fail rather than read past the table.
    bad_index.u32(16, 1).u16(20, 1).text(22, "S").u32(23, 0).u32(27, 1).u32(31, 7);
    ByteBuilder too_deep = v4_header();
    too_deep.u32(16, 1).u16(20, 1).text(22, "S").u32(23, 0).u32(27, 1);
    // Struct name index 0, super index 0xFFFFFFFF for no super, then the slot count and the number
    // of stored properties, both 1.
    too_deep.u32(31, 0).u32(35, 0xFFFFFFFF).u16(39, 1).u16(41, 1);
    // The property itself: slot 0, array dim 1, name index 0. Its type tree therefore starts at
    // 50.
    too_deep.u16(43, 0).u8(45, 1).u32(46, 0);
    for (int i = 0; i < 40; ++i)
        too_deep.put_u8(static_cast<std::uint8_t>(K::Array));
    // Forty nested arrays with an Int inside form a complete type, so only the depth limit can
    // reject it. The error is at 0x53, which is 83 = 50 + 33: 33 array codes lie before that
    // offset.
    too_deep.put_u8(static_cast<std::uint8_t>(K::Int));

    // The whole message is compared, offset included, and the label is printed on a mismatch. A
    // ByteBuilder can be given where bytes is expected, since it converts.
    struct Case {
        const char* what;
        Bytes bytes;
        std::string text;
    };
    // An ends-early offset is the start of the read that did not fit, not the length of the data.
    // With 30 bytes present, the cut custom versions still report 0x13, the start of their block.
    // The cases also fix the order of checks: a version 5 file is refused from its first three
    // bytes alone.
    const Case cases[] = {
        {"empty", {}, "usmap data ends early at 0x0"},
        {"one byte", {0xC4}, "usmap data ends early at 0x0"},
        {"zero magic", {0x00, 0x00}, "not a usmap file (bad magic 0x0000)"},
        {"other magic", {0x34, 0x12, 4}, "not a usmap file (bad magic 0x1234)"},
        {"magic only", {0xC4, 0x30}, "usmap data ends early at 0x2"},
        {"version 5", {0xC4, 0x30, 5}, "usmap version 5 is newer than this reader"},
        {"no has-versioning", {0xC4, 0x30, 4}, "usmap data ends early at 0x3"},
        {"version 0 without compression", {0xC4, 0x30, 0}, "usmap data ends early at 0x3"},
        {"engine versions missing", ByteBuilder{0xC4, 0x30, 4, 1, 0, 0, 0, 1, 2},
         "usmap data ends early at 0x7"},
        {"custom count missing", Bytes(versioned.data().begin(), versioned.data().begin() + 17),
         "usmap data ends early at 0xf"},
        {"negative custom count", negative, "usmap data ends early at 0x13"},
        {"custom versions cut", Bytes(versioned.data().begin(), versioned.data().begin() + 30),
         "usmap data ends early at 0x13"},
        {"changelist missing", no_changelist, "usmap data ends early at 0x27"},
        {"compression byte missing", no_compression, "usmap data ends early at 0x2b"},
        {"compressed", compressed,
         "usmap uses compression method 2, which this reader does not decode"},
        {"sizes missing", missing_size, "usmap data ends early at 0x4"},
        {"name count missing",
         Bytes(missing_names.data().begin(), missing_names.data().begin() + 18),
         "usmap data ends early at 0x10"},
        {"name text cut", short_name, "usmap data ends early at 0x16"},
        {"enum count missing", ByteBuilder(v4_header()).u32(16, 0),
         "usmap data ends early at 0x14"},
        {"name index past the table", bad_index, "name index 7 out of range"},
        {"type tree too deep", too_deep, "usmap type tree nests more than 32 levels deep at 0x53"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(load_error(c.bytes), c.text) << c.what;
}

TEST(Usmap, MinimalVersionZeroFileIsEmpty) {
    // Version 0 has no has-versioning field, so the compression byte follows the version directly.
    // The two sizes hold nonsense on purpose: the file must load although they do not match the 12
    // bytes after them. Those bytes are the name, enum and struct counts, all zero.
    const Bytes bytes = ByteBuilder{0xC4, 0x30, 0, 0, 9, 9, 9, 9, 7, 7, 7, 7}
                            .put_u32(0)
                            .put_u32(0)
                            .put_u32(0)
                            .take();
    auto usmap = load_usmap(bytes);
    ASSERT_TRUE(usmap) << to_string(usmap.error());
    EXPECT_TRUE(usmap->enums.empty());
    EXPECT_TRUE(usmap->structs.empty());
}

TEST(Usmap, EveryVersionReadsItsFieldWidths) {
    // The same schema is written in each version from 0 to 4, so the expectations are shared
    // except where the format cannot carry the data.
    for (std::uint8_t version = 0; version <= 4; ++version) {
        UsmapWriter w(version);
        w.add_enum("EColor", {{7, "Red"}, {9, "Green"}});
        // Tags starts at slot 1 with dim 3 and so fills slots 1 to 3, which is why Color comes at
        // 4.
        w.add_struct(
            "Thing", std::string("Base"),
            {{0, 1, "Count", T(K::Int)},
             {1, 3, "Tags", PropertyType::array_of(T(K::Name))},
             {4, 1, "Color", PropertyType::enum_of(T(K::Byte), "EColor")},
             {5, 1, "Lookup", PropertyType::map_of(T(K::Str), PropertyType::struct_of("Vector"))}});
        auto usmap = load_usmap(w.bytes());
        ASSERT_TRUE(usmap) << int{version} << ": " << to_string(usmap.error());
        const EnumSchema& e = usmap->enums.at("EColor");
        ASSERT_EQ(e.entries.size(), 2u);
        // Only version 4 keeps explicit enum values. For older versions the reader numbers entries
        // by position, so 7 and 9 come back as 0 and 1.
        EXPECT_EQ(e.entries[0].first, version == 4 ? 7u : 0u);
        EXPECT_EQ(e.entries[1].first, version == 4 ? 9u : 1u);
        EXPECT_EQ(e.entries[1].second, "Green");
        const StructSchema& s = usmap->structs.at("Thing");
        EXPECT_EQ(s.super_name, std::optional<std::string>("Base"));
        // This counts slots, not stored entries: 1 + 3 + 1 + 1 = 6, while the properties list
        // below has four.
        EXPECT_EQ(s.property_count, 6);
        ASSERT_EQ(s.properties.size(), 4u);
        EXPECT_EQ(s.properties[1].array_dim, 3);
        EXPECT_EQ(to_string(s.properties[1].type), "Array(Name)");
        EXPECT_EQ(to_string(s.properties[2].type), "Enum(Byte, \"EColor\")");
        EXPECT_EQ(to_string(s.properties[3].type), "Map(Str, Struct(\"Vector\"))");
    }
}

TEST(Usmap, VersioningBlockIsSkipped) {
    UsmapWriter w(4);
    w.add_struct("S", std::nullopt, {{0, 1, "A", T(K::Int)}});
    const Bytes plain = w.bytes();
    // Insert the block after has-versioning (set to 1): engine versions, two custom versions,
    // changelist.
    ByteBuilder b;
    // Only the magic and version are taken from the plain file, because the has-versioning field
    // after them must change from 0 to 1.
    b.bytes(0, std::span(plain).first(3)).u32(3, 1).u32(7, 522).u32(11, 1009).i32(15, 2);
    // Two custom versions of 20 bytes run from 19 to 59, where the changelist goes. The
    // compression byte then lands at 63.
    b.pad_to(19 + 40).put_u32(12345);
    // Resuming at 7 drops the plain file's own has-versioning field and continues with its
    // compression byte. If the reader misjudged the block's length, everything from here on would
    // be read out of step.
    b.put_bytes(std::span(plain).subspan(7));
    auto usmap = load_usmap(b.data());
    ASSERT_TRUE(usmap) << to_string(usmap.error());
    EXPECT_EQ(usmap->structs.at("S").properties.at(0).name, "A");
}

TEST(Usmap, SupersUnknownCodesDuplicatesAndLossyNames) {
    UsmapWriter w(4);
    w.name("");
    w.add_struct("NoSuper", std::nullopt, {});
    w.add_struct("EmptySuper", std::string(""), {});
    w.add_struct("Odd", std::nullopt, {{0, 1, "Weird", PropertyType::from_code(40)}});
    w.add_struct("Twice", std::nullopt, {{0, 1, "First", T(K::Int)}});
    w.add_struct("Twice", std::nullopt, {{0, 1, "Second", T(K::Int)}});
    Bytes bytes = w.bytes();
    // Turn the name "Weird" into invalid UTF-8 in place: W e <FF> r d.
    const std::string weird = "Weird";
    auto at = std::search(bytes.begin(), bytes.end(), weird.begin(), weird.end());
    ASSERT_NE(at, bytes.end());
    // Overwriting one byte keeps the name's length, so the rest of the file stays aligned. 0xFF
    // can never occur in valid UTF-8.
    at[2] = 0xFF;

    auto usmap = load_usmap(bytes);
    ASSERT_TRUE(usmap) << to_string(usmap.error());
    EXPECT_FALSE(usmap->structs.at("NoSuper").super_name);
    EXPECT_FALSE(usmap->structs.at("EmptySuper").super_name);
    const PropertySchema& odd = usmap->structs.at("Odd").properties.at(0);
    EXPECT_EQ(odd.type.kind, K::Unknown);
    // The raw code is kept beside the Unknown kind, so an unrecognised type can still be reported
    // by number.
    EXPECT_EQ(odd.type.code, 40);
    EXPECT_EQ(to_string(odd.type), "Unknown(40)");
    // The bad byte becomes U+FFFD, three bytes in UTF-8, and the letters around it survive. The
    // hex escape ends at "r" because that is not a hex digit.
    EXPECT_EQ(odd.name, "We\xEF\xBF\xBDrd");
    // When two structs share a name, the later one replaces the earlier.
    EXPECT_EQ(usmap->structs.at("Twice").properties.at(0).name, "Second");
}

TEST(Usmap, EveryTruncationFailsCleanly) {
    UsmapWriter w(4);
    w.add_enum("E", {{1, "One"}});
    w.add_struct(
        "S", std::string("Base"),
        {{0, 1, "A", PropertyType::map_of(T(K::Name), PropertyType::enum_of(T(K::Byte), "E"))}});
    const Bytes bytes = w.bytes();
    // The full image must load first; otherwise the failures below would prove nothing about the
    // cuts.
    ASSERT_TRUE(load_usmap(bytes));
    // Stops one short of the full size, so every proper prefix is tried, the empty one included.
    // Each must be reported as missing data, never as some other kind of error, and at an offset
    // no greater than the prefix length.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto r = load_usmap(std::span(bytes).first(n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, UsmapErrorKind::EndsEarly) << n;
        EXPECT_LE(r.error().value, n) << n;
    }
}

// Holds the schemas for the slot tests; gtest builds a new fixture and runs SetUp for each test,
// so no test sees another's changes.
class SlotsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UsmapWriter w(4);
        w.add_struct("A", std::nullopt,
                     {{0, 1, "A0", T(K::Int)}, {1, 1, "A1", T(K::Int)}, {2, 1, "A2", T(K::Int)}});
        w.add_struct("B", std::string("A"), {{0, 1, "B0", T(K::Int)}, {1, 1, "B1", T(K::Bool)}});
        // The last argument sets the slot count to 8 although one property is stored, which leaves
        // slots 0 to 3 and 7 without a description.
        w.add_struct("Dims", std::nullopt, {{4, 3, "Fixed", T(K::Float)}}, 8);
        w.add_struct("Orphan", std::string("Missing"), {{0, 1, "O", T(K::Int)}});
        w.add_struct("Big1", std::nullopt, {}, 40000);
        w.add_struct("Big2", std::string("Big1"), {}, 40000);
        // A struct that is its own super and has no slots. Walking up it never raises the count,
        // so neither saturation nor reaching the wanted slot could end the walk.
        w.add_struct("Loop", std::string("Loop"), {}, 0);
        usmap = *load_usmap(w.bytes());
    }
    Usmap usmap;
};

TEST_F(SlotsTest, SlotsCountOwnFirstThenSupers) {
    // B has 2 slots and A has 3. B's own take 0 and 1, so slot 2 is A's slot 0, slot 4 is A's slot
    // 2, and 5 is past the end.
    EXPECT_EQ(schema_slot_count(usmap, "B"), 5);
    EXPECT_EQ(schema_property_at_slot(usmap, "B", 1)->name, "B1");
    EXPECT_EQ(schema_property_at_slot(usmap, "B", 2)->name, "A0");
    EXPECT_EQ(schema_property_at_slot(usmap, "B", 4)->name, "A2");
    EXPECT_EQ(schema_property_at_slot(usmap, "B", 5), nullptr);
    EXPECT_EQ(schema_slot_count(usmap, "Nope"), 0);
    EXPECT_EQ(schema_property_at_slot(usmap, "Nope", 0), nullptr);
}

TEST_F(SlotsTest, ArrayDimCoversConsecutiveSlots) {
    // Runs over all 8 declared slots. A start of 4 with dim 3 covers 4, 5 and 6; a slot in a gap
    // must give null even though it lies within the count.
    for (std::uint16_t slot = 0; slot < 8; ++slot) {
        const PropertySchema* p = schema_property_at_slot(usmap, "Dims", slot);
        if (slot >= 4 && slot <= 6) {
            ASSERT_NE(p, nullptr) << slot;
            EXPECT_EQ(p->name, "Fixed");
        } else {
            EXPECT_EQ(p, nullptr) << slot;
        }
    }
}

TEST_F(SlotsTest, MissingSupersSaturationAndLoops) {
    // A super that is not in the mappings ends the chain quietly, leaving just the struct's own
    // slot.
    EXPECT_EQ(schema_slot_count(usmap, "Orphan"), 1);
    EXPECT_EQ(schema_property_at_slot(usmap, "Orphan", 1), nullptr);
    // 40000 + 40000 is 80000, which does not fit in 16 bits. The count must stop at 65535;
    // wrapping would give 14464.
    EXPECT_EQ(schema_slot_count(usmap, "Big2"), 65535);
    EXPECT_EQ(schema_slot_count(usmap, "Loop"), 0);
    EXPECT_EQ(schema_property_at_slot(usmap, "Loop", 3), nullptr);
}

TEST(Usmap, TypeTextForms) {
    struct Case {
        PropertyType type;
        const char* text;
    };
    // Names are quoted and escaped in the text form: a quote, a backslash and a newline each come
    // out as a two-character escape, so the text stays on one line.
    const Case cases[] = {
        {T(K::Delegate), "Delegate"},
        {T(K::MulticastDelegate), "MulticastDelegate"},
        {PropertyType::array_of(T(K::Int)), "Array(Int)"},
        {PropertyType::map_of(T(K::Name), T(K::Int)), "Map(Name, Int)"},
        {PropertyType::set_of(T(K::Int)), "Set(Int)"},
        {PropertyType::optional_of(T(K::Int)), "Optional(Int)"},
        {PropertyType::from_code(31), "Unknown(31)"},
        {PropertyType::struct_of("Vector"), "Struct(\"Vector\")"},
        {PropertyType::struct_of("a\"b\\c\n"), "Struct(\"a\\\"b\\\\c\\n\")"},
        {PropertyType::enum_of(T(K::Byte), "ERizuCampaignType"),
         "Enum(Byte, \"ERizuCampaignType\")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_string(c.type), c.text);
}

// The launcher edits these structs; whatever image is carried must describe them so.
TEST(CarriedMappings, DescribeTheEditedStructs) {
    auto usmap = load_usmap(carried_mappings());
    ASSERT_TRUE(usmap) << to_string(usmap.error());
    struct Slot {
        const char* name;
        PropertyType type;
    };
    // Slots are listed in lookup order over the whole chain, the struct's own first, so any slot
    // contributed by a super belongs after them.
    struct Expect {
        const char* name;
        std::vector<Slot> slots;
    };
    const Expect expected[] = {
        {"RizuScenarioDataTableRow",
         {{"UnrealLevel", T(K::SoftObject)},
          {"ScenarioName", T(K::Str)},
          {"MapGuid", PropertyType::struct_of("Guid")},
          {"MissionTitle", T(K::Text)},
          {"MissionDescription", T(K::Text)},
          {"MissionPreviewImage", T(K::SoftObject)},
          {"InsertionPointsDataAsset", T(K::Object)},
          {"ProgressionUnlockTag", PropertyType::struct_of("GameplayTag")}}},
        {"DataTableRowHandle", {{"DataTable", T(K::Object)}, {"RowName", T(K::Name)}}},
        {"RizuCampaignDataAsset",
         {{"CampaignGuid", PropertyType::struct_of("Guid")},
          {"ScenarioList", PropertyType::array_of(PropertyType::struct_of("DataTableRowHandle"))},
          {"CampaignType", PropertyType::enum_of(T(K::Byte), "ERizuCampaignType")},
          {"NativeClass", T(K::Object)}}},
        {"DataTable",
         {{"RowStruct", T(K::Object)},
          {"bStripFromClientBuilds", T(K::Bool)},
          {"bIgnoreExtraFields", T(K::Bool)},
          {"bIgnoreMissingFields", T(K::Bool)},
          {"bPreserveExistingValues", T(K::Bool)},
          {"ImportKeyField", T(K::Str)}}},
    };
    for (const Expect& e : expected) {
        // The exact count is needed as well as the loop below, which would not notice extra slots
        // after the listed ones.
        EXPECT_EQ(schema_slot_count(*usmap, e.name), e.slots.size()) << e.name;
        for (std::size_t slot = 0; slot < e.slots.size(); ++slot) {
            const PropertySchema* p =
                schema_property_at_slot(*usmap, e.name, static_cast<std::uint16_t>(slot));
            // Stops the test before the null pointer would be used in the next checks.
            ASSERT_NE(p, nullptr) << e.name << " " << slot;
            EXPECT_EQ(p->name, e.slots[slot].name) << e.name << " " << slot;
            EXPECT_EQ(p->type, e.slots[slot].type) << e.name << " " << slot;
        }
    }
    // Supers are checked by name as well, since slot lookups treat a super that cannot be found
    // like the end of the chain.
    EXPECT_EQ(usmap->structs.at("RizuScenarioDataTableRow").super_name, "TableRowBase");
    EXPECT_EQ(usmap->structs.at("RizuCampaignDataAsset").super_name, "DataAsset");
    EXPECT_EQ(usmap->structs.at("DataTable").super_name, "Object");
}

}  // namespace
}  // namespace ue_asset
