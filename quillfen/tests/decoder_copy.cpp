// Test processes name the copy of the decoders they run in QUILLFEN_ISA (see src/isa.hpp). Where
// it is the x86-64-v3 copy and this processor cannot run it, every test is skipped, and says why.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "../src/isa.hpp"

namespace {

class DecoderCopyCheck : public testing::Environment {
  public:
    void SetUp() override {
        const char* isa = std::getenv("QUILLFEN_ISA");
        if (isa != nullptr && std::string_view(isa) == "v3" &&
            !quillfen::detail::processor_runs_v3()) {
            // GoogleTest runs no test after this skip but counts them as passed; the line in
            // its own form makes CTest report the test as skipped.
            std::printf(
                "[  SKIPPED ] this processor lacks the x86-64-v3 instructions: the second "
                "copy of the decoders is not tested here\n");
            GTEST_SKIP();
        }
    }
};

[[maybe_unused]] testing::Environment* const check =
    testing::AddGlobalTestEnvironment(new DecoderCopyCheck);

// The suites of each copy are only as good as this: a process told to keep to the first copy
// must not quietly decode with the second.
TEST(DecoderCopy, TheProcessDecodesWithTheCopyItsEnvironmentNames) {
    const char* isa = std::getenv("QUILLFEN_ISA");
    const std::string_view named = isa == nullptr ? "" : isa;
    if (named == "baseline") {
        EXPECT_FALSE(quillfen::detail::decodes_with_second_copy());
    } else {
        EXPECT_EQ(quillfen::detail::decodes_with_second_copy(),
                  quillfen::detail::processor_runs_v3());
    }
}

}  // namespace
