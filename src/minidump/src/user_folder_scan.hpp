#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/minidump/error.hpp"
#include "talvorn/minidump/slim.hpp"
#include "talvorn/minidump/source.hpp"

namespace talvorn::minidump::detail {

// Bytes of a scanned range held at once.
inline constexpr std::size_t scan_window_bytes = 1 << 20;

// Blanks user folder names in the dump's bytes [start, start + length): text of `width`-byte
// units (1: 8-bit, 2: UTF-16LE), tried at every byte offset, made of a '\' or '/', "users" or
// "home" in any ASCII case, one or more '\' or '/', then the name: at most 64 units, none below
// 0x20, none 0x7F, none of " * / : < > ? \ |. A name that is itself the word "users" is no
// name but a Users folder, whose own name is then taken. Appends for each nonempty name a patch
// of as many '_' units, in ascending order; the search goes on after the name. The range is read in
// windows of at most `window` bytes (at least 256), so memory stays bounded for a range of any
// length while the patches stay those of a scan over the whole range.
tl::expected<void, MinidumpError> scan_user_folders(ByteSource& source, std::uint64_t start,
                                                    std::uint64_t length, unsigned width,
                                                    std::vector<Patch>& patches,
                                                    std::size_t window = scan_window_bytes);

}  // namespace talvorn::minidump::detail
