#include <algorithm>
#include <string>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/minidump/slim.hpp"
#include "user_folder_scan.hpp"

namespace talvorn::minidump {

namespace {

using u128 = unsigned __int128;

// A half-open range of file offsets.
struct FileRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Whether the addresses [a, a + a_size) and [b, b + b_size) overlap: each begins before the other
// ends. Computed in 128 bits, so ranges that end at the top of the address space count as well.
bool addresses_overlap(std::uint64_t a, std::uint64_t a_size, std::uint64_t b,
                       std::uint64_t b_size) {
    return u128{a} < u128{b} + b_size && u128{b} < u128{a} + a_size;
}

// The file ranges of the stacks with a nonzero size, in thread order.
std::vector<FileRange> protected_ranges(const MinidumpInfo& info) {
    std::vector<FileRange> out;
    for (const auto& stack : info.threads) {
        if (stack.size != 0) out.push_back({stack.rva, std::uint64_t{stack.rva} + stack.size});
    }
    return out;
}

// Adds [begin, end) less the protected ranges to `dropped`: each protected range in turn cuts
// the pieces it overlaps, and empty pieces are never added.
void add_dropped(std::uint64_t begin, std::uint64_t end, const std::vector<FileRange>& guarded,
                 std::vector<DroppedRange>& dropped) {
    if (begin >= end) return;
    std::vector<FileRange> pieces{{begin, end}};
    std::vector<FileRange> next;
    for (const auto& cut : guarded) {
        next.clear();
        for (const auto& piece : pieces) {
            if (cut.begin >= piece.end || piece.begin >= cut.end) {
                next.push_back(piece);
                continue;
            }
            if (piece.begin < cut.begin) next.push_back({piece.begin, cut.begin});
            if (cut.end < piece.end) next.push_back({cut.end, piece.end});
        }
        pieces.swap(next);
    }
    for (const auto& piece : pieces)
        dropped.push_back({piece.begin, piece.end - piece.begin});
}

bool is_kept(const MemoryRange& range, const MinidumpInfo& info) {
    return std::any_of(info.threads.begin(), info.threads.end(), [&](const ThreadStack& stack) {
        return stack.size != 0 &&
               addresses_overlap(range.start, range.size, stack.start, stack.size);
    });
}

// The scan regions, sorted by start and merged where they overlap or touch.
std::vector<FileRange> merged_regions(std::vector<FileRange> regions) {
    std::stable_sort(regions.begin(), regions.end(),
                     [](const FileRange& a, const FileRange& b) { return a.begin < b.begin; });
    std::vector<FileRange> merged;
    for (const auto& r : regions) {
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// Whether [offset, offset + length) overlaps a dropped range. `dropped` is sorted by offset and
// `reach[i]` is the furthest end among its first i + 1 ranges.
bool overlaps_dropped(std::uint64_t offset, std::uint64_t length,
                      const std::vector<DroppedRange>& dropped,
                      const std::vector<std::uint64_t>& reach) {
    const std::uint64_t end = offset + length;
    // Ranges that begin before the patch ends; one of them must end after the patch begins.
    const auto before = std::lower_bound(
        dropped.begin(), dropped.end(), end,
        [](const DroppedRange& d, std::uint64_t value) { return d.offset < value; });
    const auto count = static_cast<std::size_t>(before - dropped.begin());
    return count != 0 && reach[count - 1] > offset;
}

}  // namespace

bool is_dropped_stream_type(std::uint32_t stream_type) {
    switch (stream_type) {
        case 9:   // Memory64ListStream
        case 10:  // CommentStreamA
        case 11:  // CommentStreamW
        case 12:  // HandleDataStream
        case 18:  // HandleOperationListStream
        case 19:  // TokenStream
            return true;
        default:
            return stream_type >= 0x10000;  // user streams
    }
}

tl::expected<SlimPlan, MinidumpError> slim_minidump(ByteSource& source, const MinidumpInfo& info,
                                                    const ScrubFunction& scrub) {
    auto file_size = source.size();
    if (!file_size) return tl::unexpected(file_size.error());
    const std::vector<FileRange> guarded = protected_ranges(info);
    SlimPlan plan;

    // The memory list keeps the ranges that overlap a stack; the others' bytes are dropped. Its
    // new contents are not allocated when the stream reaches past the end of the dump: that
    // patch, the first one made, fails the plan once the scan has run.
    bool memory_patch_past_end = false;
    std::vector<MemoryRange> kept;
    const auto memory_entry =
        std::find_if(info.streams.begin(), info.streams.end(), [](const StreamEntry& e) {
            return e.stream_type == memory_list_stream && e.data_size != 0;
        });
    if (memory_entry != info.streams.end()) {
        std::vector<MemoryRange> dropped_memory;
        for (const auto& range : info.memory) {
            (is_kept(range, info) ? kept : dropped_memory).push_back(range);
        }
        const std::uint64_t needed = 4 + 16 * std::uint64_t{kept.size()};
        if (needed > memory_entry->data_size) {
            return tl::unexpected(invalid_data_error(memory_list_overrun_text));
        }
        if (std::uint64_t{memory_entry->rva} + memory_entry->data_size > *file_size) {
            memory_patch_past_end = true;
        } else {
            Patch list{memory_entry->rva, std::vector<std::uint8_t>(memory_entry->data_size, 0)};
            bytes::patch_u32(list.bytes, 0, static_cast<std::uint32_t>(kept.size()));
            for (std::size_t i = 0; i < kept.size(); ++i) {
                bytes::patch_le(list.bytes, 4 + 16 * i, kept[i].start, 8);
                bytes::patch_u32(list.bytes, 4 + 16 * i + 8, kept[i].size);
                bytes::patch_u32(list.bytes, 4 + 16 * i + 12, kept[i].rva);
            }
            plan.patches.push_back(std::move(list));
        }
        for (const auto& range : dropped_memory) {
            add_dropped(range.rva, std::uint64_t{range.rva} + range.size, guarded, plan.dropped);
        }
    }

    // Directory entries of dropped types read as type 0, size 0, offset 0; their data goes.
    for (const auto& entry : info.streams) {
        if (!is_dropped_stream_type(entry.stream_type)) continue;
        plan.patches.push_back({std::uint64_t{info.directory_rva} + entry.index * 12,
                                std::vector<std::uint8_t>(12, 0)});
        add_dropped(entry.rva, std::uint64_t{entry.rva} + entry.data_size, guarded, plan.dropped);
    }

    if (info.memory64) {
        const auto& block = *info.memory64;
        if (block.total_size > UINT64_MAX - block.base_rva) {
            return tl::unexpected(invalid_data_error(memory64_list_overrun_text));
        }
        add_dropped(block.base_rva, block.base_rva + block.total_size, guarded, plan.dropped);
    }

    // User folder names in the stacks and the kept memory.
    std::vector<FileRange> regions = guarded;
    for (const auto& range : kept) {
        if (range.size != 0) regions.push_back({range.rva, std::uint64_t{range.rva} + range.size});
    }
    const std::vector<FileRange> merged = merged_regions(std::move(regions));
    for (const auto& region : merged) {
        // Each region is read whole, so one past the end fails as that read does, also when it
        // is too short for the search to read any of it.
        if (region.end > *file_size) return tl::unexpected(end_of_file_error());
        for (unsigned width : {1u, 2u}) {
            auto scanned = detail::scan_user_folders(
                source, region.begin, region.end - region.begin, width, plan.patches);
            if (!scanned) return tl::unexpected(scanned.error());
        }
    }

    // Module paths, through the caller's scrub, when the result keeps the name's UTF-16 length.
    for (const auto& module : info.modules) {
        const std::string scrubbed = scrub(module.name);
        if (scrubbed == module.name) continue;
        const std::u16string units = text::utf16_from_utf8(scrubbed);
        if (units.size() != text::utf16_from_utf8(module.name).size()) continue;
        Patch patch{std::uint64_t{module.name_rva} + 4, {}};
        patch.bytes.reserve(units.size() * 2);
        for (const char16_t u : units)
            bytes::put_u16(patch.bytes, u);
        plan.patches.push_back(std::move(patch));
    }

    auto length = source.size();
    if (!length) return tl::unexpected(length.error());
    std::stable_sort(
        plan.dropped.begin(), plan.dropped.end(),
        [](const DroppedRange& a, const DroppedRange& b) { return a.offset < b.offset; });
    std::vector<std::uint64_t> reach(plan.dropped.size());
    for (std::size_t i = 0; i < plan.dropped.size(); ++i) {
        const std::uint64_t end = plan.dropped[i].offset + plan.dropped[i].length;
        reach[i] = i == 0 ? end : std::max(reach[i - 1], end);
    }
    if (memory_patch_past_end) return tl::unexpected(invalid_data_error(patch_past_end_text));
    for (const auto& patch : plan.patches) {
        if (patch.offset > *length || patch.bytes.size() > *length - patch.offset) {
            return tl::unexpected(invalid_data_error(patch_past_end_text));
        }
        if (overlaps_dropped(patch.offset, patch.bytes.size(), plan.dropped, reach)) {
            return tl::unexpected(invalid_data_error(patch_overlaps_dropped_text));
        }
    }
    return plan;
}

}  // namespace talvorn::minidump
