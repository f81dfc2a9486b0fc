#pragma once

// Reading an HTTP response body into memory in 64 KiB reads while reporting progress: each read
// updates the calling thread's transfer record (transfer.hpp), and the end of the body marks the
// file done there. A read error ends the reading at once and is returned; the file is then not
// marked done. No reader retries, and none compares the length read with the declared one.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/common/http_client.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn {

using BodyBytes = std::vector<std::uint8_t>;
using BodyResult = tl::expected<BodyBytes, http::Error>;

// The most memory reserved up front from a declared length; a longer body still reads to its
// end, the buffer growing as bytes arrive.
inline constexpr std::uint64_t body_reserve_cap = 256ull << 20;
// No limit on a body's size.
inline constexpr std::uint64_t body_no_limit = ~std::uint64_t{0};
// Bytes asked of the response per read.
inline constexpr std::size_t body_read_size = 64 * 1024;

// Every reader fails (kind too_large) when the response declares, or its body reaches, more than
// `max_size` bytes; the file is then not marked done.
//
// Also sends the install-progress message "Downloading... {h:.1} MB / {E:.1} MB" (stage
// "downloading", percent h / E × 55 + 5, not clamped) after every read, when `expected_size` E
// is not 0, whether or not the thread has a transfer record.
BodyResult read_body_with_progress(http::Response& response,
                                   std::optional<std::uint64_t> declared_length,
                                   std::uint64_t expected_size, AppHandle* app,
                                   std::uint64_t max_size = body_no_limit);

BodyResult read_body_with_transfer(http::Response& response,
                                   std::optional<std::uint64_t> declared_length,
                                   std::uint64_t max_size = body_no_limit);

// Bytes received so far and the total: the declared length when known, else the fallback.
using BodyProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Also calls `progress` (when set) after every read.
BodyResult read_body_with_callback(http::Response& response,
                                   std::optional<std::uint64_t> declared_length,
                                   const BodyProgress& progress,
                                   std::optional<std::uint64_t> fallback_total,
                                   std::uint64_t max_size = body_no_limit);

// Takes one piece of a body as it arrives; an error text stops the reading.
using BodySink = std::function<tl::expected<void, std::string>(std::span<const std::uint8_t>)>;

// As `read_body_with_callback` (`progress` may be empty), handing the body to `sink` piece by
// piece instead of collecting it, so a body of any size costs one read's worth of memory.
// Answers the number of bytes read. A sink's error ends the reading as a read error does, with
// the sink's text (kind body).
tl::expected<std::uint64_t, http::Error> stream_body(http::Response& response,
                                                     std::optional<std::uint64_t> declared_length,
                                                     const BodySink& sink,
                                                     const BodyProgress& progress,
                                                     std::optional<std::uint64_t> fallback_total,
                                                     std::uint64_t max_size = body_no_limit);

}  // namespace talvorn
