#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/minidump/error.hpp"
#include "talvorn/minidump/source.hpp"

namespace talvorn::minidump {

// Stream types the reader and the slimmer look at.
inline constexpr std::uint32_t thread_list_stream = 3;
inline constexpr std::uint32_t module_list_stream = 4;
inline constexpr std::uint32_t memory_list_stream = 5;
inline constexpr std::uint32_t exception_stream = 6;
inline constexpr std::uint32_t memory64_list_stream = 9;

// More directory entries than this make a file no minidump the game writes.
inline constexpr std::uint32_t max_stream_count = 1024;

// Module names longer than this (in bytes) are left unread.
inline constexpr std::uint32_t max_module_name_bytes = 65536;

struct ExceptionInfo {
    std::uint32_t code = 0;     // ExceptionCode
    std::uint64_t address = 0;  // ExceptionAddress

    friend bool operator==(const ExceptionInfo&, const ExceptionInfo&) = default;
};

// The memory64 list in short: where its ranges' bytes begin and how many there are in all.
struct Memory64Info {
    std::uint64_t base_rva = 0;
    std::uint64_t total_size = 0;

    friend bool operator==(const Memory64Info&, const Memory64Info&) = default;
};

// One directory entry; `index` is its position in the directory, from 0.
struct StreamEntry {
    std::uint64_t index = 0;
    std::uint32_t stream_type = 0;
    std::uint32_t data_size = 0;
    std::uint32_t rva = 0;

    friend bool operator==(const StreamEntry&, const StreamEntry&) = default;
};

struct ModuleEntry {
    std::string name;  // UTF-8; empty when the name could not be read
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::uint32_t name_rva = 0;  // offset of the name's length field

    friend bool operator==(const ModuleEntry&, const ModuleEntry&) = default;
};

// A thread's stack: its addresses from `start` for `size` bytes, stored at file offset `rva`.
struct ThreadStack {
    std::uint64_t start = 0;
    std::uint32_t size = 0;
    std::uint32_t rva = 0;

    friend bool operator==(const ThreadStack&, const ThreadStack&) = default;
};

// One descriptor of the memory list, laid out as a thread's stack is.
struct MemoryRange {
    std::uint64_t start = 0;
    std::uint32_t size = 0;
    std::uint32_t rva = 0;

    friend bool operator==(const MemoryRange&, const MemoryRange&) = default;
};

// What the reader takes from a dump. It owns all its data; an absent list is empty.
struct MinidumpInfo {
    std::optional<ExceptionInfo> exception;
    std::optional<Memory64Info> memory64;
    std::vector<StreamEntry> streams;  // every directory entry, in directory order
    std::vector<ModuleEntry> modules;
    std::vector<ThreadStack> threads;
    std::vector<MemoryRange> memory;
    std::uint32_t directory_rva = 0;

    friend bool operator==(const MinidumpInfo&, const MinidumpInfo&) = default;
};

// Reads the header, the stream directory, the exception's first 32 bytes, the module list with
// its names, the thread list, the memory list and the memory64 list's summary. Of each list the
// first directory entry of its type with a nonzero size is used. Fails with a format error
// ("not a minidump", "too many streams", "<list> overruns its stream"), the end-of-file error
// for a read past the end, or the source's error. Counts and sizes from the file are checked
// against the source's size before anything is allocated for them.
tl::expected<MinidumpInfo, MinidumpError> parse_minidump_streams(ByteSource& source);

}  // namespace talvorn::minidump
