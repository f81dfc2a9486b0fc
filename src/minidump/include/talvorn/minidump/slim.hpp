#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/minidump/error.hpp"
#include "talvorn/minidump/minidump.hpp"
#include "talvorn/minidump/source.hpp"

namespace talvorn::minidump {

// Bytes that replace the dump's bytes at `offset` in the slimmed copy.
struct Patch {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const Patch&, const Patch&) = default;
};

// Bytes written as zeros in the slimmed copy.
struct DroppedRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const DroppedRange&, const DroppedRange&) = default;
};

// How the slimmed copy differs from the dump. On return from `slim_minidump` no patch reaches
// past the end of the dump and none overlaps a dropped range.
struct SlimPlan {
    std::vector<Patch> patches;         // in the order made; a later one wins where two overlap
    std::vector<DroppedRange> dropped;  // sorted by offset; they may touch or overlap

    friend bool operator==(const SlimPlan&, const SlimPlan&) = default;
};

// Rewrites a module's path (UTF-8 in, UTF-8 out). A result of another length in UTF-16 units
// than the name leaves the name as it was.
using ScrubFunction = std::function<std::string(std::string_view)>;

// Whether a stream type's data is left out of the slimmed copy: the memory64 list, the comment
// streams, the handle data and handle operations, the token stream and every user stream.
bool is_dropped_stream_type(std::uint32_t stream_type);

// Plans the slimmed copy of the dump that `info` was read from: memory outside the thread stacks,
// the dropped stream types and the memory64 block become zeros; the memory list names only the
// ranges that overlap a stack's addresses; the directory entries of dropped types are cleared;
// in the stacks and the kept memory, the folder name after a separator, "users" or "home" (any
// case) and one or more separators becomes '_' (8-bit and UTF-16LE text, at every byte offset);
// module names are passed through `scrub`. Reads the source but writes nothing. Fails with the
// end-of-file error when a scanned range lies past the end of the dump, with "patch past the end
// of the dump" or "patch overlaps a dropped range" (the first patch made that fails decides), or
// with the source's error. Memory stays bounded for any range: the ranges are scanned in
// windows of at most 1 MiB.
tl::expected<SlimPlan, MinidumpError> slim_minidump(ByteSource& source, const MinidumpInfo& info,
                                                    const ScrubFunction& scrub);

// Copies the source from its first byte to its end into the sink, in pieces of at most 1 MiB
// through one buffer: bytes in dropped ranges become 0, then the patches are laid over in plan
// order. The output is as long as the source. A read or write failure ends the call with its
// error; part of the copy may have been written by then.
tl::expected<void, MinidumpError> write_slim_minidump(ByteSource& source, ByteSink& sink,
                                                      const SlimPlan& plan);

}  // namespace talvorn::minidump
