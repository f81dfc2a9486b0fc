// The second copy of one decoder source (QUILLFEN_V3_SOURCE), for x86-64-v3 processors; see
// isa.hpp for why it exists and how it is chosen.
//
// The copy must share no function with the first one: the linker keeps one body of each inline
// function or template instance of a name, and a body built for the newer processors would then
// run on the others too. So every name of the decoder's own moves to quillfen_v3 (the macro
// below renames the namespace; no decoder header has been read yet in this file, so all of them
// are read again under the new name), and the newer instructions are enabled only for the
// functions declared after every library header has been read: the library's inline functions
// and templates, whatever this copy instantiates of them, keep the baseline instructions.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// Every library header that a decoder source reads must be read here first (quillfen's
// check_v3_copy.sh finds a library function built with the newer instructions).
#include <cpuid.h>
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/bytes.hpp"

#ifndef QUILLFEN_V3_BASELINE
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt,movbe,popcnt"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt,movbe,popcnt")
#endif
#endif

#define quillfen quillfen_v3
#include QUILLFEN_V3_SOURCE
#undef quillfen

#ifndef QUILLFEN_V3_BASELINE
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#endif
