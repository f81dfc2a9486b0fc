// Writes built game variants into a folder, as seeds for the validator's fuzz target:
//   rizu_megalo_write_seeds fuzz/corpus/megalo_validate

#include <cstdio>
#include <fstream>
#include <string>

#include "variant_builder.hpp"

namespace {

using rizu_megalo::test::build_variant;
using rizu_megalo::test::StringTablePlan;
using rizu_megalo::test::VariantPlan;

// Returns false when the file cannot be opened or the write fails. The folder must already exist,
// since opening a stream does not create it. Binary mode keeps bytes equal to a newline from being
// translated on Windows.
bool write(const std::string& folder, const std::string& name, const VariantPlan& plan) {
    const auto built = build_variant(plan);
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(built.bytes.data()),
              static_cast<std::streamsize>(built.bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    VariantPlan v107;
    v107.version = 107;
    VariantPlan texts;
    texts.authors = {"maker", std::string(16, 'q')};
    texts.name = u"Oddball";
    texts.description = u"Hold the ball";
    // The last text is UTF-8 with two 2-byte characters, so it takes 5 bytes plus its zero. The
    // offsets are 0, 5 and 13.
    texts.main_strings = StringTablePlan::of({"Ball", "Carrier", "\xC3\xA9t\xC3\xA9"});
    texts.team_names[1] = StringTablePlan::of({"Blue"});
    texts.header_kind = 7;
    texts.header_selector = 2;
    VariantPlan refused = rizu_megalo::test::rich_variant();
    // Adds a 22nd action that is only the 7 bits of type 6, a type rich_variant does not use.
    refused.actions.push_back("0000110");
    VariantPlan filters;
    // One filter with the extra 4-bit index and one without it.
    filters.object_filters = {{1, 2, 3, 4}, {0, 0, 0, 0}};
    filters.hud_widgets = 3;
    filters.set_words[7] = 0xF0F0F0F0u;

    // Each call stands left of && so that it runs even after an earlier failure; one failed file
    // makes the exit code 1 but does not stop the rest.
    bool ok = write(folder, "minimal_106.mglo", {});
    ok = write(folder, "minimal_107.mglo", v107) && ok;
    ok = write(folder, "texts.mglo", texts) && ok;
    ok = write(folder, "rich.mglo", rizu_megalo::test::rich_variant()) && ok;
    ok = write(folder, "refused_action.mglo", refused) && ok;
    ok = write(folder, "filters_and_widgets.mglo", filters) && ok;
    return ok ? 0 : 1;
}
