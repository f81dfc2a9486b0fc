#include "inflater.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace ue_iostore::detail {

struct Inflater::State {
    z_stream z{};
    bool ready = false;
    // libdeflate decodes a whole block in one call about twice as fast as zlib; it is tried
    // first, and zlib decides every block libdeflate does not decode whole.
    libdeflate_decompressor* whole = nullptr;
    bool whole_tried = false;

    ~State() {
        if (ready) inflateEnd(&z);
        if (whole != nullptr) libdeflate_free_decompressor(whole);
    }
};

Inflater::Inflater() : state_(std::make_unique<State>()) {}
Inflater::~Inflater() = default;

namespace {

IoStoreError zlib_error(const z_stream& z, int ret) {
    return IoStoreError::zlib(z.msg != nullptr ? std::string(z.msg) : std::string(zError(ret)));
}

}  // namespace

tl::expected<std::size_t, IoStoreError> Inflater::inflate(std::span<const std::uint8_t> input,
                                                          std::span<std::uint8_t> out) {
    if (!state_->whole_tried) {
        state_->whole = libdeflate_alloc_decompressor();
        state_->whole_tried = true;
    }
    if (state_->whole != nullptr && !input.empty() && !out.empty()) {
        // Success means a complete stream with a matching checksum that fits `out`, which zlib
        // decodes to the same bytes. A stream that holds more than `out` (zlib keeps what fits),
        // a corrupt one and a short one are left to zlib, so its verdicts and texts stand.
        std::size_t written = 0;
        if (libdeflate_zlib_decompress(state_->whole, input.data(), input.size(), out.data(),
                                       out.size(), &written) == LIBDEFLATE_SUCCESS) {
            return written;
        }
    }
    z_stream& z = state_->z;
    const int init = state_->ready ? inflateReset(&z) : inflateInit(&z);
    if (init != Z_OK) return tl::unexpected(zlib_error(z, init));
    state_->ready = true;

    // Blocks are at most 16 MiB, well inside zlib's 32-bit counts.
    const auto limit = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    // zlib refuses a null output pointer even for an empty output area.
    std::uint8_t dummy = 0;
    z.next_out = limit > 0 ? out.data() : &dummy;
    z.avail_out = limit;
    const std::uint8_t* in = input.data() != nullptr ? input.data() : &dummy;
    std::size_t in_left = input.size();

    for (;;) {
        if (z.avail_in == 0 && in_left > 0) {
            const auto feed = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
            z.next_in = const_cast<Bytef*>(in);
            z.avail_in = feed;
            in += feed;
            in_left -= feed;
        }
        // All the output room is given at once, so zlib need not keep a copy of the last 32 KiB
        // for a later call: Z_FINISH spares that copy. What is decoded is the same.
        const int ret = ::inflate(&z, Z_FINISH);
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK || ret == Z_BUF_ERROR) {
            // The output is full: whatever the stream holds beyond the block's size is dropped.
            if (z.avail_out == 0) break;
            // Room is left, but the input is used up before the stream's end.
            if (z.avail_in == 0 && in_left == 0) return tl::unexpected(zlib_error(z, Z_BUF_ERROR));
            continue;
        }
        return tl::unexpected(zlib_error(z, ret));
    }
    return std::size_t{limit - z.avail_out};
}

}  // namespace ue_iostore::detail
