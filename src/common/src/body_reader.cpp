/*
 * Reads an HTTP response body in pieces, into memory or into a caller's sink, under a size limit
 * and with progress reports. The public functions differ in where the bytes go and who hears of
 * them; read_pieces does the reading for all four, and read_body wraps it for those that collect
 * in memory. For a piece the order is limit check, take, progress callback, then the transfer
 * record of the calling thread. An error leaves at once, so bytes already handed to a sink stay
 * there.
 */
#include "talvorn/common/body_reader.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "talvorn/common/install_progress.hpp"
#include "talvorn/common/transfer.hpp"

namespace talvorn {

namespace {

// The shared loop: `take` gets each piece as it arrives (and may refuse it with an error), then
// `after_read` the bytes received so far. Answers the number of bytes read.
template <class Take, class AfterRead>
tl::expected<std::uint64_t, http::Error> read_pieces(http::Response& response,
                                                     std::optional<std::uint64_t> declared_length,
                                                     std::uint64_t max_size, Take&& take,
                                                     AfterRead&& after_read) {
    // A declared length above the limit is refused before a transfer item starts or a byte is
    // read; one equal to the limit passes.
    if (declared_length && *declared_length > max_size) {
        return tl::make_unexpected(
            http::Error{http::ErrorKind::too_large,
                        fmt::format("the response declares {} bytes, more than the limit of {}",
                                    *declared_length, max_size)});
    }
    transfer_item_start(declared_length);
    std::uint64_t received = 0;
    std::vector<std::uint8_t> buffer(body_read_size);
    for (;;) {
        auto got = response.read(std::span<std::uint8_t>(buffer));
        // A failed read leaves without transfer_item_done, so the item's counts are not moved to
        // the task's totals.
        if (!got) return tl::make_unexpected(std::move(got.error()));
        if (*got == 0) {
            transfer_item_done();
            return received;
        }
        // The response writes at most the span it was given.
        const std::size_t n = std::min(*got, buffer.size());
        // received is at most max_size here, so the subtraction cannot wrap, whereas received + n
        // could with a limit near 64 bits. With a limit of 100 and 90 received, a piece of 10
        // passes and one of 11 is refused before take sees it.
        if (n > max_size - received) {
            return tl::make_unexpected(http::Error{
                http::ErrorKind::too_large,
                fmt::format("the response holds more than the limit of {} bytes", max_size)});
        }
        if (auto taken = take(std::span<const std::uint8_t>(buffer.data(), n)); !taken) {
            return tl::make_unexpected(
                http::Error{http::ErrorKind::body, std::move(taken.error())});
        }
        received += n;
        after_read(received);
        transfer_item_received(received);
    }
}

// The loop collecting the body in memory.
template <class AfterRead>
BodyResult read_body(http::Response& response, std::optional<std::uint64_t> declared_length,
                     std::uint64_t max_size, AfterRead&& after_read) {
    BodyBytes out;
    // A length over the limit reserves nothing, since read_pieces is about to refuse it.
    if (declared_length && *declared_length != 0 && *declared_length <= max_size) {
        // A declared length is the server's claim: it sizes the reservation only up to the cap.
        out.reserve(static_cast<std::size_t>(std::min(*declared_length, body_reserve_cap)));
    }
    auto read = read_pieces(
        response, declared_length, max_size,
        [&](std::span<const std::uint8_t> piece) -> tl::expected<void, std::string> {
            out.insert(out.end(), piece.begin(), piece.end());
            return {};
        },
        after_read);
    if (!read) return tl::make_unexpected(std::move(read.error()));
    return out;
}

}  // namespace

BodyResult read_body_with_progress(http::Response& response,
                                   std::optional<std::uint64_t> declared_length,
                                   std::uint64_t expected_size, AppHandle* app,
                                   std::uint64_t max_size) {
    return read_body(response, declared_length, max_size, [&](std::uint64_t received) {
        // Without an expected size there is nothing to divide by, so no progress event is sent.
        if (expected_size == 0) return;
        constexpr double mib = 1024.0 * 1024.0;
        // Maps the download to 5 to 60 percent: 50 of 100 bytes give 0.5 * 55 + 5 = 32.5. The
        // value is not capped, so a body longer than expected_size goes past 60.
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
    // fallback_total serves the callback alone; the limit check and the reservation go by
    // declared_length.
    const std::optional<std::uint64_t> total = declared_length ? declared_length : fallback_total;
    return read_body(response, declared_length, max_size, [&](std::uint64_t received) {
        if (progress) progress(received, total);
    });
}

}  // namespace talvorn

namespace talvorn {

// Answers the number of bytes the sink took. An error text from the sink comes back as
// ErrorKind::body, and an empty progress function is skipped.
tl::expected<std::uint64_t, http::Error> stream_body(http::Response& response,
                                                     std::optional<std::uint64_t> declared_length,
                                                     const BodySink& sink,
                                                     const BodyProgress& progress,
                                                     std::optional<std::uint64_t> fallback_total,
                                                     std::uint64_t max_size) {
    const std::optional<std::uint64_t> total = declared_length ? declared_length : fallback_total;
    return read_pieces(response, declared_length, max_size, sink, [&](std::uint64_t received) {
        if (progress) progress(received, total);
    });
}

}  // namespace talvorn
