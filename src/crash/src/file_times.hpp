#pragma once

// File times as Unix time, for the crash code's comparisons with the clock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace talvorn::crash::detail {

// Nanoseconds since the Unix epoch (negative before it).
inline std::int64_t unix_nanos(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

inline std::int64_t unix_nanos(std::filesystem::file_time_type time) {
    return unix_nanos(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(time)));
}

// Whole seconds since the epoch, 0 for a time before it.
inline std::uint64_t unix_seconds_or_zero(std::int64_t nanos) {
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos / 1'000'000'000);
}

// A path's modification time (links followed) in nanoseconds since the epoch, or none.
inline std::optional<std::int64_t> modified_nanos(const std::filesystem::path& path) {
    std::error_code error;
    auto time = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return unix_nanos(time);
}

}  // namespace talvorn::crash::detail
