// decompress_stream over arbitrary input: the first three bytes give the output length (at most
// 1 MiB), the rest is the compressed stream. Every input gets a fresh DecoderState, since reading
// stale work-buffer bytes is legal and would make runs depend on earlier inputs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quillfen/driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t len =
        (std::size_t(data[0]) | (std::size_t(data[1]) << 8) | (std::size_t(data[2]) << 16)) %
        (0x100000 + 1);
    quillfen::DecoderState state;
    std::vector<std::uint8_t> out(len, 0);
    auto r = quillfen::decompress_stream(state, std::span(data + 3, size - 3), out);
    if (r && *r != len) __builtin_trap();
    return 0;
}
