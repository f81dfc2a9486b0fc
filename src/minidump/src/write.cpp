/*
 * Copies a dump from source to sink in pieces of at most 1 MiB, zeroing the plan's dropped ranges
 * and then laying its patches over the result. Offsets and length stay those of the source, as
 * bytes are overwritten in place and none are removed. Two cursors run through offset-sorted
 * indexes, so each piece looks only at the ranges and patches that can touch it.
 */
#include <algorithm>
#include <cstring>
#include <numeric>

#include "talvorn/minidump/slim.hpp"

namespace talvorn::minidump {

namespace {

constexpr std::size_t copy_buffer_bytes = 1 << 20;

// The end saturates at UINT64_MAX instead of wrapping. A wrapped end would lie before the offset,
// and the range would be taken as finished without being applied.
std::uint64_t end_of(const DroppedRange& range) {
    return range.offset + std::min(range.length, UINT64_MAX - range.offset);
}
std::uint64_t end_of(const Patch& patch) {
    return patch.offset + std::min<std::uint64_t>(patch.bytes.size(), UINT64_MAX - patch.offset);
}

}  // namespace

tl::expected<void, MinidumpError> write_slim_minidump(ByteSource& source, ByteSink& sink,
                                                      const SlimPlan& plan) {
    // Dropped ranges and patches are visited in order of offset; those that reach into the
    // current piece stay active until a piece ends at or after their end.
    std::vector<std::size_t> dropped_order(plan.dropped.size());
    // Indexes are sorted, not the entries, because the plan is const and a patch's index also
    // decides which of two overlapping ones wins.
    std::iota(dropped_order.begin(), dropped_order.end(), 0);
    std::stable_sort(dropped_order.begin(), dropped_order.end(), [&](std::size_t a, std::size_t b) {
        return plan.dropped[a].offset < plan.dropped[b].offset;
    });
    std::vector<std::size_t> patch_order;
    for (std::size_t i = 0; i < plan.patches.size(); ++i) {
        if (!plan.patches[i].bytes.empty()) patch_order.push_back(i);
    }
    std::stable_sort(patch_order.begin(), patch_order.end(), [&](std::size_t a, std::size_t b) {
        return plan.patches[a].offset < plan.patches[b].offset;
    });
    std::size_t next_dropped = 0;
    std::size_t next_patch = 0;
    std::vector<std::size_t> active_dropped;
    std::vector<std::size_t> active_patches;

    // One buffer for the whole copy; a source smaller than it needs no more than its size.
    auto size = source.size();
    if (!size) return tl::unexpected(size.error());
    // At least one byte even for an empty source: a read into an empty buffer returns 0, which the
    // loop takes for the end.
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(*size, 1, copy_buffer_bytes)));
    std::uint64_t c = 0;
    for (;;) {
        auto got = source.read_at(c, buffer);
        if (!got) return tl::unexpected(got.error());
        const std::size_t n = *got;
        // A read may return fewer bytes than the buffer holds, so only 0 ends the copy. Ranges and
        // patches that begin at or past the end are never reached and cause no error.
        if (n == 0) return {};
        const std::uint64_t piece_end = c + n;

        // Takes in each range that begins before this piece ends. Ranges from earlier pieces are
        // still in the active list if they reach this far.
        while (next_dropped < dropped_order.size() &&
               plan.dropped[dropped_order[next_dropped]].offset < piece_end) {
            active_dropped.push_back(dropped_order[next_dropped++]);
        }
        // Zeroing comes before patching, so a patch inside a dropped range survives. The range is
        // clipped to the piece: with c = 100 and n = 50, a range [90, 120) clears buffer bytes 0
        // to 19.
        for (std::size_t index : active_dropped) {
            const auto& range = plan.dropped[index];
            const std::uint64_t from = std::max(range.offset, c);
            const std::uint64_t to = std::min(end_of(range), piece_end);
            if (from < to) std::memset(buffer.data() + (from - c), 0, to - from);
        }
        std::erase_if(active_dropped,
                      [&](std::size_t index) { return end_of(plan.dropped[index]) <= piece_end; });

        while (next_patch < patch_order.size() &&
               plan.patches[patch_order[next_patch]].offset < piece_end) {
            active_patches.push_back(patch_order[next_patch++]);
        }
        // In plan order, so the later of two overlapping patches stands.
        std::sort(active_patches.begin(), active_patches.end());
        for (std::size_t index : active_patches) {
            const auto& patch = plan.patches[index];
            const std::uint64_t from = std::max(patch.offset, c);
            const std::uint64_t to = std::min(end_of(patch), piece_end);
            if (from < to) {
                // A patch that began in an earlier piece resumes where that piece stopped: with
                // offset 90 and c = 100, copying starts at its byte 10.
                std::memcpy(buffer.data() + (from - c), patch.bytes.data() + (from - patch.offset),
                            to - from);
            }
        }
        std::erase_if(active_patches,
                      [&](std::size_t index) { return end_of(plan.patches[index]) <= piece_end; });

        // Pieces go out as they are finished, so after a later read or write error the sink
        // already holds the start of the dump.
        auto written = sink.write(std::span(buffer).first(n));
        if (!written) return tl::unexpected(written.error());
        c = piece_end;
    }
}

}  // namespace talvorn::minidump
