#include "talvorn/common/body_reader.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "talvorn/common/install_progress.hpp"
#include "talvorn/common/transfer.hpp"

namespace talvorn {

namespace {

// The shared loop; `after_read` gets the bytes received so far after each non-empty read.
template <class AfterRead>
BodyResult read_body(http::Response& response, std::optional<std::uint64_t> declared_length,
                     std::uint64_t max_size, AfterRead&& after_read) {
    if (declared_length && *declared_length > max_size) {
        return tl::make_unexpected(
            http::Error{http::ErrorKind::too_large,
                        fmt::format("the response declares {} bytes, more than the limit of {}",
                                    *declared_length, max_size)});
    }
    transfer_item_start(declared_length);
    BodyBytes out;
    if (declared_length && *declared_length != 0) {
        // A declared length is the server's claim: it sizes the reservation only up to the cap.
        out.reserve(static_cast<std::size_t>(std::min(*declared_length, body_reserve_cap)));
    }
    std::vector<std::uint8_t> buffer(body_read_size);
    for (;;) {
        auto got = response.read(std::span<std::uint8_t>(buffer));
        if (!got) return tl::make_unexpected(std::move(got.error()));
        if (*got == 0) {
            transfer_item_done();
            return out;
        }
        // The response writes at most the span it was given.
        const std::size_t n = std::min(*got, buffer.size());
        if (n > max_size - out.size()) {
            return tl::make_unexpected(http::Error{
                http::ErrorKind::too_large,
                fmt::format("the response holds more than the limit of {} bytes", max_size)});
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        const auto received = static_cast<std::uint64_t>(out.size());
        after_read(received);
        transfer_item_received(received);
    }
}

}  // namespace

BodyResult read_body_with_progress(http::Response& response,
                                   std::optional<std::uint64_t> declared_length,
                                   std::uint64_t expected_size, AppHandle* app,
                                   std::uint64_t max_size) {
    return read_body(response, declared_length, max_size, [&](std::uint64_t received) {
        if (expected_size == 0) return;
        constexpr double mib = 1024.0 * 1024.0;
        const float percent =
            static_cast<float>(received) / static_cast<float>(expected_size) * 55.0f + 5.0f;
        emit_install_progress(
            app, "downloading",
            fmt::format("Downloading... {:.1f} MB / {:.1f} MB", static_cast<double>(received) / mib,
                        static_cast<double>(expected_size) / mib),
            percent);
    });
}

BodyResult read_body_with_transfer(http::Response& response,
                                   std::optional<std::uint64_t> declared_length,
                                   std::uint64_t max_size) {
    return read_body(response, declared_length, max_size, [](std::uint64_t) {});
}

BodyResult read_body_with_callback(http::Response& response,
                                   std::optional<std::uint64_t> declared_length,
                                   const BodyProgress& progress,
                                   std::optional<std::uint64_t> fallback_total,
                                   std::uint64_t max_size) {
    const std::optional<std::uint64_t> total = declared_length ? declared_length : fallback_total;
    return read_body(response, declared_length, max_size, [&](std::uint64_t received) {
        if (progress) progress(received, total);
    });
}

}  // namespace talvorn
