// Fuzzes one LZNA quantum with a fresh model. The first input byte places the quantum: its low
// nibble picks the start (a multiple of 0x400, the bytes before it pre-filled), its high nibble
// the length (0x4000 for 0, else 1 + the nibble). The other bytes are the compressed quantum.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillfen/lzna.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t start = (data[0] & 0xF) * std::size_t{0x400};
    const std::size_t length = (data[0] >> 4) == 0 ? 0x4000 : 1 + (data[0] >> 4);
    static std::array<std::uint8_t, 0x8000> buffer;
    for (std::size_t i = 0; i < start; ++i) {
        buffer[i] = static_cast<std::uint8_t>(i * 151 + (i >> 8));
    }
    const std::span<std::uint8_t> output(buffer.data(), start + length);
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    quillfen::LznaModel model;
    const auto consumed = quillfen::decode_lzna_quantum(input, output, start, model);
    if (consumed && *consumed > input.size()) __builtin_trap();
    return 0;
}
