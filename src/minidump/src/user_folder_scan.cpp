#include "user_folder_scan.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::minidump::detail {

namespace {

constexpr std::uint64_t max_name_units = 64;

// The bytes of one scanned range, read window by window on demand.
class RegionWindow {
  public:
    RegionWindow(ByteSource& source, std::uint64_t start, std::uint64_t length,
                 std::size_t capacity)
        : source_(source),
          start_(start),
          length_(length),
          buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, length))) {}

    // Makes the range's bytes [pos, pos + need) readable, as far as the range goes. A window is
    // read anew from `pos` when they are not all held yet.
    tl::expected<void, MinidumpError> cover(std::uint64_t pos, std::uint64_t need) {
        const std::uint64_t end = std::min(length_, pos + need);
        if (pos >= held_from_ && end <= held_from_ + held_) return {};
        held_from_ = pos;
        held_ = std::min<std::uint64_t>(buffer_.size(), length_ - pos);
        auto read = read_exact_at(source_, start_ + pos, std::span(buffer_).first(held_));
        if (!read) {
            held_ = 0;
            return tl::unexpected(read.error());
        }
        return {};
    }

    // End (exclusive) of the bytes held.
    std::uint64_t held_end() const { return held_from_ + held_; }

    std::uint8_t byte(std::uint64_t pos) const { return buffer_[pos - held_from_]; }
    const std::uint8_t* at(std::uint64_t pos) const { return buffer_.data() + (pos - held_from_); }

  private:
    ByteSource& source_;
    std::uint64_t start_;
    std::uint64_t length_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t held_from_ = 0;
    std::uint64_t held_ = 0;
};

// The first byte in [from, to) that is '\' or '/', else `to`. Searching for the backslash first
// and then for the slash only before it keeps both searches in memchr's fast loop.
const std::uint8_t* next_separator_byte(const std::uint8_t* from, const std::uint8_t* to) {
    const auto* back = static_cast<const std::uint8_t*>(std::memchr(from, '\\', to - from));
    const std::uint8_t* end = back != nullptr ? back : to;
    const auto* slash = static_cast<const std::uint8_t*>(std::memchr(from, '/', end - from));
    return slash != nullptr ? slash : end;
}

bool is_separator(std::uint32_t unit) {
    return unit == '\\' || unit == '/';
}

bool is_name_unit(std::uint32_t unit) {
    if (unit < 0x20 || unit == 0x7F) return false;
    constexpr std::string_view stops = "\"*/:<>?\\|";
    return unit > 0x7F || stops.find(static_cast<char>(unit)) == std::string_view::npos;
}

}  // namespace

tl::expected<void, MinidumpError> scan_user_folders(ByteSource& source, std::uint64_t start,
                                                    std::uint64_t length, unsigned width,
                                                    std::vector<Patch>& patches,
                                                    std::size_t window) {
    const std::uint64_t w = width;
    // The longest stretch one decision reads: a separator, "users", a separator, then the name.
    const std::uint64_t pattern = 7 * w;
    const std::uint64_t name_span = max_name_units * w;
    RegionWindow bytes(source, start, length, std::max<std::size_t>(window, 256));
    const auto unit = [&](std::uint64_t pos) -> std::uint32_t {
        return w == 1 ? bytes.byte(pos) : talvorn::bytes::load_u16_le(bytes.at(pos));
    };
    // Whether the units from `pos` spell `word` in any ASCII case.
    const auto spells = [&](std::uint64_t pos, std::string_view word) {
        for (std::size_t i = 0; i < word.size(); ++i) {
            const std::uint32_t u = unit(pos + i * w);
            if (u >= 0x80) return false;
            if (text::ascii_lower(static_cast<char>(u)) != word[i]) return false;
        }
        return true;
    };

    // The shortest pattern, "\home\", takes 6 units.
    const std::uint64_t shortest = 6 * w;
    std::uint64_t p = 0;
    while (length >= shortest && p <= length - shortest) {
        if (auto c = bytes.cover(p, pattern); !c) return c;
        // Skip, inside the window, to the next byte that can begin a separator.
        const std::uint64_t limit = std::min(bytes.held_end(), length - shortest + 1);
        if (p < limit) p += next_separator_byte(bytes.at(p), bytes.at(limit)) - bytes.at(p);
        if (p >= limit) continue;
        if (auto c = bytes.cover(p, pattern); !c) return c;

        std::uint64_t after = 0;
        if (is_separator(unit(p))) {
            if (p + pattern <= length && spells(p + w, "users") && is_separator(unit(p + 6 * w))) {
                after = p + pattern;
            } else if (spells(p + w, "home") && is_separator(unit(p + 5 * w))) {
                after = p + shortest;
            }
        }
        if (after == 0) {
            ++p;
            continue;
        }
        // A run of separators counts as one ("C:\\Users\\Name" as escaped text holds two).
        std::uint64_t n = after;
        while (n + w <= length) {
            if (auto c = bytes.cover(n, w); !c) return c;
            if (!is_separator(unit(n))) break;
            n += w;
        }
        if (auto c = bytes.cover(n, name_span); !c) return c;
        std::uint64_t units = 0;
        while (units < max_name_units && n + (units + 1) * w <= length &&
               is_name_unit(unit(n + units * w))) {
            ++units;
        }
        // A name that is the word "users" is a Users folder of its own (/home/users/<name>,
        // \Users\\Users\<name>): the name is the one after it, so the search goes on at the
        // separator before it.
        if (units == 5 && spells(n, "users")) {
            p = n - w;
            continue;
        }
        if (units != 0) {
            Patch patch{start + n, std::vector<std::uint8_t>(units * w, 0)};
            for (std::uint64_t i = 0; i < units * w; i += w)
                patch.bytes[i] = '_';
            patches.push_back(std::move(patch));
        }
        p = n + units * w;
    }
    return {};
}

}  // namespace talvorn::minidump::detail
