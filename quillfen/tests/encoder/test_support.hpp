/*
 * Helpers for encoder tests that encode data, decode the stream with a separate check decoder and
 * compare the bytes. The outcome is a GoogleTest assertion result, so a failing expectation says
 * which stage went wrong. One overload works on states the caller keeps across calls, and the
 * other makes fresh ones and forwards to it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include <quillfen/test_encoder/stream_writer.hpp>

#include "check_decoder.hpp"

namespace quillfen::test_encoder::testing {

using Bytes = std::vector<std::uint8_t>;

// Encodes `data` and decodes it again with the check decoder on `check`.
inline ::testing::AssertionResult round_trips(std::span<const std::uint8_t> data,
                                              const StreamOptions& options, EncoderState& enc,
                                              check::CheckState& check,
                                              Bytes* stream_out = nullptr) {
    auto stream = encode_stream(enc, data, options);
    if (!stream) return ::testing::AssertionFailure() << "encode failed: " << stream.error();
    // Sized to the expected length up front; the count the decoder returns is compared separately,
    // before the bytes.
    Bytes out(data.size());
    auto n = check::decompress(check, *stream, out);
    if (!n) return ::testing::AssertionFailure() << "check decoder refused the stream";
    if (*n != data.size()) return ::testing::AssertionFailure() << "wrong length";
    for (std::size_t i = 0; i < data.size(); ++i)
        if (out[i] != data[i])
            return ::testing::AssertionFailure()
                   << "first difference at " << i << " of " << data.size();
    // Moved out last, since decoding still needs the stream; after a failure the caller's buffer
    // is unchanged.
    if (stream_out) *stream_out = std::move(*stream);
    return ::testing::AssertionSuccess();
}

// The leading :: is needed because plain testing would name the enclosing namespace here.
inline ::testing::AssertionResult round_trips(std::span<const std::uint8_t> data,
                                              const StreamOptions& options,
                                              Bytes* stream_out = nullptr) {
    EncoderState enc;
    check::CheckState check;
    return round_trips(data, options, enc, check, stream_out);
}

// On success the result has exactly size bytes.
inline std::optional<Bytes> check_decode(std::span<const std::uint8_t> stream, std::size_t size) {
    check::CheckState st;
    Bytes out(size);
    if (!check::decompress(st, stream, out)) return std::nullopt;
    return out;
}

}  // namespace quillfen::test_encoder::testing
