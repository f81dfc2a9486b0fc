// read_directory_index over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "ue_iostore/directory_index.hpp"

// Input of any length, even zero, reaches the parser, and a parse error still returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)ue_iostore::read_directory_index({data, size});
    return 0;
}
