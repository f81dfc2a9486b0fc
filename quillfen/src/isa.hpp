#pragma once

// The decoder sources are compiled twice on x86-64: once for every x86-64 processor and once,
// under the namespace quillfen_v3, for processors with the x86-64-v3 integer instructions (BMI1,
// BMI2, LZCNT, MOVBE) and AVX2, which make the bit readers and the command loops a few percent
// faster. decompress_stream runs the second copy's Kraken, Mermaid and Leviathan quanta where the
// processor has them. Setting QUILLFEN_ISA=baseline in the environment makes a process keep to
// the first copy; the tests run each copy that way.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLFEN_V3_COPY 1
#include <cpuid.h>
#endif

namespace quillfen::detail {
namespace {

// Whether this processor (and its operating system, for the AVX registers) runs the second copy.
inline bool processor_runs_v3() {
#ifdef QUILLFEN_V3_COPY
    __builtin_cpu_init();
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_MOVBE) == 0) return false;
    if (!__get_cpuid(0x80000001, &a, &b, &c, &d) || (c & bit_LZCNT) == 0) return false;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

}  // namespace

// Whether decompress_stream runs the second copy in this process: where the processor runs it and
// QUILLFEN_ISA is not "baseline". Decided at the first call.
bool decodes_with_second_copy();

}  // namespace quillfen::detail
