// Fuzz processes of quillfen name the copy of the decoders they run in QUILLFEN_ISA (see
// quillfen/src/isa.hpp). Where it is the x86-64-v3 copy and this processor cannot run it, the
// process ends at once with status 77, which CTest reports as a skipped test.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../quillfen/src/isa.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* isa = std::getenv("QUILLFEN_ISA");
    if (isa != nullptr && std::string_view(isa) == "v3" && !quillfen::detail::processor_runs_v3()) {
        std::fputs(
            "this processor lacks the x86-64-v3 instructions: the second copy of the "
            "decoders is not tested here\n",
            stderr);
        std::exit(77);
    }
    return 0;
}
