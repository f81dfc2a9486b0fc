/*
 * Turns a dump's bytes into a MinidumpInfo. The header gives the place and length of the
 * directory, the directory is read into a list of entries, and each list reader then looks up its
 * own entry there and reads its records in bulk. Counts are checked against the stream's size and
 * the source's size before vectors are sized by them. Fields are decoded through RecordFields,
 * whose failure sticks, so each reader checks it once after its last field and before the values
 * are used. The first error ends the parse, except that an unreadable module name only stays
 * empty.
 */
#include <algorithm>
#include <array>

#include "record_fields.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/minidump/minidump.hpp"

namespace talvorn::minidump {

namespace {

using detail::RecordFields;

constexpr std::uint32_t minidump_signature = 0x504D444D;  // "MDMP"
constexpr std::uint64_t directory_entry_bytes = 12;
constexpr std::uint64_t module_bytes = 108;
constexpr std::uint64_t thread_bytes = 48;
constexpr std::uint64_t memory_descriptor_bytes = 16;
constexpr std::uint64_t memory64_head_bytes = 16;
constexpr std::uint64_t memory64_descriptor_bytes = 16;
// Reaches just past the last field read, the 8-byte address at offset 24: 24 + 8 = 32.
constexpr std::uint32_t exception_bytes = 32;

// Records read at once while the memory64 list is summed, so its length costs no memory.
constexpr std::uint64_t memory64_batch = 4096;

template <typename T>
using Result = tl::expected<T, MinidumpError>;

// A short buffer read by the record reader can only mean the source held too few bytes.
tl::unexpected<MinidumpError> short_record() {
    return tl::unexpected(end_of_file_error());
}

// Entries of size 0 are passed over, so an empty entry does not hide a later one of the same type.
// The result points into `streams` and is valid only while that vector is not resized; null means
// there is no such stream.
const StreamEntry* first_of_type(const std::vector<StreamEntry>& streams, std::uint32_t type) {
    for (const auto& entry : streams) {
        if (entry.stream_type == type && entry.data_size != 0) return &entry;
    }
    return nullptr;
}

Result<std::uint32_t> read_u32(ByteSource& source, std::uint64_t offset) {
    std::array<std::uint8_t, 4> bytes{};
    if (auto read = read_exact_at(source, offset, bytes); !read) {
        return tl::unexpected(read.error());
    }
    RecordFields fields(bytes);
    // The array holds exactly the four bytes this field needs, so there is no failure to check.
    return fields.u32_at(0);
}

// A list of `count` records of `record_bytes` each after a u32 count at the entry's offset: its
// bytes, or the overrun error when the list needs more than the stream's size.
Result<std::vector<std::uint8_t>> read_list(ByteSource& source, const StreamEntry& entry,
                                            std::uint64_t record_bytes, const char* overrun,
                                            std::uint32_t& count) {
    auto n = read_u32(source, entry.rva);
    if (!n) return tl::unexpected(n.error());
    // Set before the checks below, so callers may use the count only when the call succeeds.
    count = *n;
    // count < 2^32 and record_bytes <= 108, so the product fits.
    if (std::uint64_t{count} * record_bytes + 4 > entry.data_size) {
        return tl::unexpected(invalid_data_error(overrun));
    }
    // Bytes of the stream after the last record are ignored: 10 modules need 10 * 108 + 4 = 1084
    // bytes, and a stream of 1100 is accepted. This read also proves that the source holds all the
    // records, which bounds the vectors the callers size by `count`.
    return read_dump_range(source, std::uint64_t{entry.rva} + 4,
                           std::uint64_t{count} * record_bytes);
}

// A module's name: empty when its length is over the limit or a read fails.
std::string read_module_name(ByteSource& source, std::uint32_t name_rva) {
    // The length field counts bytes, not UTF-16 units, and the text starts right after its 4
    // bytes. Errors are swallowed here, source failures included, so that one bad name does not
    // cost the rest of the module list.
    auto length = read_u32(source, name_rva);
    if (!length || *length > max_module_name_bytes) return {};
    auto bytes = read_dump_range(source, std::uint64_t{name_rva} + 4, *length);
    if (!bytes) return {};
    return text::utf16le_lossy(*bytes);
}

Result<std::optional<ExceptionInfo>> read_exception(ByteSource& source,
                                                    const std::vector<StreamEntry>& streams) {
    const StreamEntry* entry = first_of_type(streams, exception_stream);
    // A stream too short for the fields counts as no exception, while a stream that claims enough
    // bytes but lies past the end of the source is an error.
    if (entry == nullptr || entry->data_size < exception_bytes) return std::nullopt;
    auto bytes = read_dump_range(source, entry->rva, exception_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    RecordFields fields(*bytes);
    // The exception record starts at offset 8 of the stream, after the thread id and padding. Its
    // code comes first and its address 16 bytes later, at 24.
    ExceptionInfo info{fields.u32_at(8), fields.u64_at(24)};
    if (fields.failure()) return short_record();
    return info;
}

Result<std::vector<ModuleEntry>> read_modules(ByteSource& source,
                                              const std::vector<StreamEntry>& streams) {
    const StreamEntry* entry = first_of_type(streams, module_list_stream);
    if (entry == nullptr) return std::vector<ModuleEntry>{};
    std::uint32_t count = 0;
    auto bytes = read_list(source, *entry, module_bytes, module_list_overrun_text, count);
    if (!bytes) return tl::unexpected(bytes.error());
    RecordFields fields(*bytes);
    std::vector<ModuleEntry> modules(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = i * module_bytes;
        modules[i].base = fields.u64_at(at);
        modules[i].size = fields.u32_at(at + 8);
        modules[i].name_rva = fields.u32_at(at + 20);
    }
    // Has to come before the names are read: after a failed field the remaining offsets are 0 and
    // would be followed as if they were real.
    if (fields.failure()) return short_record();
    for (auto& module : modules)
        module.name = read_module_name(source, module.name_rva);
    return modules;
}

Result<std::vector<ThreadStack>> read_threads(ByteSource& source,
                                              const std::vector<StreamEntry>& streams) {
    const StreamEntry* entry = first_of_type(streams, thread_list_stream);
    if (entry == nullptr) return std::vector<ThreadStack>{};
    std::uint32_t count = 0;
    auto bytes = read_list(source, *entry, thread_bytes, thread_list_overrun_text, count);
    if (!bytes) return tl::unexpected(bytes.error());
    RecordFields fields(*bytes);
    std::vector<ThreadStack> threads(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = i * thread_bytes;
        // The stack descriptor sits at offset 24 of the thread record: an 8-byte start address,
        // then a 4-byte size at 32 and a 4-byte file offset at 36.
        threads[i] = {fields.u64_at(at + 24), fields.u32_at(at + 32), fields.u32_at(at + 36)};
    }
    if (fields.failure()) return short_record();
    return threads;
}

Result<std::vector<MemoryRange>> read_memory(ByteSource& source,
                                             const std::vector<StreamEntry>& streams) {
    const StreamEntry* entry = first_of_type(streams, memory_list_stream);
    if (entry == nullptr) return std::vector<MemoryRange>{};
    std::uint32_t count = 0;
    auto bytes =
        read_list(source, *entry, memory_descriptor_bytes, memory_list_overrun_text, count);
    if (!bytes) return tl::unexpected(bytes.error());
    RecordFields fields(*bytes);
    std::vector<MemoryRange> memory(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = i * memory_descriptor_bytes;
        memory[i] = {fields.u64_at(at), fields.u32_at(at + 8), fields.u32_at(at + 12)};
    }
    if (fields.failure()) return short_record();
    return memory;
}

Result<std::optional<Memory64Info>> read_memory64(ByteSource& source,
                                                  const std::vector<StreamEntry>& streams) {
    const StreamEntry* entry = first_of_type(streams, memory64_list_stream);
    // The head is the range count and the base offset, 8 bytes each; a stream without room for
    // both counts as absent.
    if (entry == nullptr || entry->data_size < memory64_head_bytes) return std::nullopt;
    auto head = read_dump_range(source, entry->rva, memory64_head_bytes);
    if (!head) return tl::unexpected(head.error());
    RecordFields head_fields(*head);
    const std::uint64_t count = head_fields.u64_at(0);
    const std::uint64_t base_rva = head_fields.u64_at(8);
    if (head_fields.failure()) return short_record();
    // count * 16 + 16 <= data_size, asked without overflow.
    if (count > (entry->data_size - memory64_head_bytes) / memory64_descriptor_bytes) {
        return tl::unexpected(invalid_data_error(memory64_list_overrun_text));
    }
    const std::uint64_t first = std::uint64_t{entry->rva} + memory64_head_bytes;
    auto size = source.size();
    if (!size) return tl::unexpected(size.error());
    // Checks the whole descriptor table before the first batch is read. `first` is compared on its
    // own so that `*size - first` cannot wrap, and the product fits because `count` is already
    // bounded by the 32-bit stream size.
    if (first > *size || count * memory64_descriptor_bytes > *size - first) {
        return tl::unexpected(end_of_file_error());
    }
    std::uint64_t total = 0;
    for (std::uint64_t done = 0; done < count;) {
        // The last batch may be shorter: 5000 descriptors are read as 4096 and then 904, and a
        // full batch takes 64 KiB.
        const std::uint64_t batch = std::min(memory64_batch, count - done);
        auto bytes = read_dump_range(source, first + done * memory64_descriptor_bytes,
                                     batch * memory64_descriptor_bytes);
        if (!bytes) return tl::unexpected(bytes.error());
        RecordFields fields(*bytes);
        for (std::uint64_t i = 0; i < batch; ++i) {
            // Only the size, at offset 8 of the descriptor, is needed; the start address before it
            // is skipped.
            const std::uint64_t data_size = fields.u64_at(i * memory64_descriptor_bytes + 8);
            // A total, or an end of the block, that does not fit in 64 bits cannot describe
            // bytes of this file.
            if (data_size > UINT64_MAX - total) {
                return tl::unexpected(invalid_data_error(memory64_list_overrun_text));
            }
            total += data_size;
        }
        if (fields.failure()) return short_record();
        done += batch;
    }
    // Keeps base_rva + total within 64 bits, so the end of the block can be computed from the
    // result.
    if (total > UINT64_MAX - base_rva) {
        return tl::unexpected(invalid_data_error(memory64_list_overrun_text));
    }
    return Memory64Info{base_rva, total};
}

}  // namespace

tl::expected<MinidumpInfo, MinidumpError> parse_minidump_streams(ByteSource& source) {
    // A source shorter than 32 bytes fails with the end-of-file error, whatever its first bytes
    // are, because the signature is looked at only after this read.
    auto header = read_dump_range(source, 0, 32);
    if (!header) return tl::unexpected(header.error());
    RecordFields head(*header);
    const std::uint32_t signature = head.u32_at(0);
    const std::uint32_t stream_count = head.u32_at(8);
    const std::uint32_t directory_rva = head.u32_at(12);
    if (head.failure()) return short_record();
    if (signature != minidump_signature) {
        return tl::unexpected(invalid_data_error(not_a_minidump_text));
    }
    // Limits the directory read below to 1024 * 12 = 12288 bytes.
    if (stream_count > max_stream_count) {
        return tl::unexpected(invalid_data_error(too_many_streams_text));
    }

    MinidumpInfo info;
    info.directory_rva = directory_rva;
    auto directory =
        read_dump_range(source, directory_rva, std::uint64_t{stream_count} * directory_entry_bytes);
    if (!directory) return tl::unexpected(directory.error());
    RecordFields entries(*directory);
    info.streams.resize(stream_count);
    for (std::uint32_t i = 0; i < stream_count; ++i) {
        const std::size_t at = i * directory_entry_bytes;
        // The index is stored because the slimmer finds an entry's place in the file again as
        // directory_rva + index * 12.
        info.streams[i] = {i, entries.u32_at(at), entries.u32_at(at + 4), entries.u32_at(at + 8)};
    }
    if (entries.failure()) return short_record();

    // The order of these reads decides which error is reported when several streams are bad.
    // Nothing of `info` is returned unless all of them succeed.
    auto exception = read_exception(source, info.streams);
    if (!exception) return tl::unexpected(exception.error());
    info.exception = *exception;
    auto modules = read_modules(source, info.streams);
    if (!modules) return tl::unexpected(modules.error());
    info.modules = std::move(*modules);
    auto threads = read_threads(source, info.streams);
    if (!threads) return tl::unexpected(threads.error());
    info.threads = std::move(*threads);
    auto memory = read_memory(source, info.streams);
    if (!memory) return tl::unexpected(memory.error());
    info.memory = std::move(*memory);
    auto memory64 = read_memory64(source, info.streams);
    if (!memory64) return tl::unexpected(memory64.error());
    info.memory64 = *memory64;
    return info;
}

}  // namespace talvorn::minidump
