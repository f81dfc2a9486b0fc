#pragma once

#include <string>

namespace talvorn::minidump {

// What went wrong: the dump's bytes break its format, a read reached past the end of the source,
// or the source or sink failed.
enum class ErrorKind { invalid_data, end_of_file, io };

// The one error of the minidump library. `text` is what the player reads.
struct MinidumpError {
    ErrorKind kind = ErrorKind::invalid_data;
    std::string text;

    friend bool operator==(const MinidumpError&, const MinidumpError&) = default;
};

// The display text of an error.
inline const std::string& to_string(const MinidumpError& error) {
    return error.text;
}

// The texts of the format errors.
inline constexpr const char* not_a_minidump_text = "not a minidump";
inline constexpr const char* too_many_streams_text = "too many streams";
inline constexpr const char* module_list_overrun_text = "module list overruns its stream";
inline constexpr const char* thread_list_overrun_text = "thread list overruns its stream";
inline constexpr const char* memory_list_overrun_text = "memory list overruns its stream";
inline constexpr const char* memory64_list_overrun_text = "memory64 list overruns its stream";
inline constexpr const char* patch_past_end_text = "patch past the end of the dump";
inline constexpr const char* patch_overlaps_dropped_text = "patch overlaps a dropped range";

// The text of a read that wanted more bytes than the source holds.
inline constexpr const char* end_of_file_text = "failed to fill whole buffer";

// A format error with the given text.
MinidumpError invalid_data_error(std::string message);

// The error of a read that reached past the end of the source.
MinidumpError end_of_file_error();

// A failure of the source or sink, with its I/O error text.
MinidumpError io_error(std::string text);

}  // namespace talvorn::minidump
