#pragma once

// Shared helpers of the minidump tests: a scrub function like the crash bundle's, sinks and
// sources that record or fail, and the slimming run that checks the copy's invariants.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "dump_writer.hpp"
#include "talvorn/minidump/minidump.hpp"
#include "talvorn/minidump/slim.hpp"

namespace talvorn::minidump::test {

// Replaces the folder name after each "\Users\" or "/Users/" (any case) by as many '_' as it has
// characters, as the crash bundle's scrub does in its same-length mode.
inline std::string same_length_scrub(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i + 7 <= out.size(); ++i) {
        if (out[i] != '\\' && out[i] != '/') continue;
        std::string word = out.substr(i + 1, 5);
        std::transform(word.begin(), word.end(), word.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        if (word != "users" || (out[i + 6] != '\\' && out[i + 6] != '/')) continue;
        std::size_t j = i + 7;
        while (j < out.size() &&
               std::string_view("\\/<>|\"'\r\n").find(out[j]) == std::string_view::npos &&
               out[j] != '\0') {
            // One '_' per character: continuation bytes of UTF-8 are dropped.
            if ((static_cast<unsigned char>(out[j]) & 0xC0) == 0x80) {
                out.erase(j, 1);
                continue;
            }
            out[j++] = '_';
        }
        i = j;
    }
    return out;
}

// A sink that keeps what it is given and the size of every write.
class VectorSink final : public ByteSink {
  public:
    tl::expected<void, MinidumpError> write(std::span<const std::uint8_t> bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
        writes.push_back(bytes.size());
        return {};
    }
    Bytes out;
    std::vector<std::size_t> writes;
};

// A memory source that records every read asked of it.
class SpySource final : public ByteSource {
  public:
    explicit SpySource(std::span<const std::uint8_t> bytes) : inner_(bytes), size_(bytes.size()) {}
    tl::expected<std::uint64_t, MinidumpError> size() override { return size_; }
    tl::expected<std::size_t, MinidumpError> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override {
        reads.push_back({offset, out.size()});
        return inner_.read_at(offset, out);
    }
    struct Read {
        std::uint64_t offset;
        std::size_t length;
    };
    std::vector<Read> reads;

  private:
    MemorySource inner_;
    std::uint64_t size_;
};

struct Slimmed {
    MinidumpInfo info;
    SlimPlan plan;
    Bytes copy;
};

// The copy the plan describes, built byte by byte: the dump, dropped ranges zeroed, then every
// patch laid over in plan order.
inline Bytes expected_copy(const Bytes& dump, const SlimPlan& plan) {
    Bytes out = dump;
    for (const auto& d : plan.dropped) {
        for (std::uint64_t i = d.offset; i < d.offset + d.length && i < out.size(); ++i)
            out[i] = 0;
    }
    for (const auto& p : plan.patches) {
        for (std::size_t i = 0; i < p.bytes.size(); ++i)
            out[p.offset + i] = p.bytes[i];
    }
    return out;
}

// Reads, plans and writes the slimmed copy, and checks what holds for every dump: the copy is as
// long as the dump; it is the dump with the dropped ranges zeroed and the patches laid over; no
// patch reaches past the end or into a dropped range; the dropped ranges are sorted; and slimming
// the copy again changes nothing.
inline Slimmed slim_checked(const Bytes& dump, const ScrubFunction& scrub = same_length_scrub) {
    Slimmed result;
    MemorySource source(dump);
    auto info = parse_minidump_streams(source);
    if (!info) {
        ADD_FAILURE() << "reading failed: " << info.error().text;
        return result;
    }
    result.info = *info;
    auto plan = slim_minidump(source, *info, scrub);
    if (!plan) {
        ADD_FAILURE() << "planning failed: " << plan.error().text;
        return result;
    }
    result.plan = *plan;
    VectorSink sink;
    auto written = write_slim_minidump(source, sink, *plan);
    EXPECT_TRUE(written) << written.error().text;
    result.copy = sink.out;

    EXPECT_EQ(result.copy.size(), dump.size());
    EXPECT_TRUE(result.copy == expected_copy(dump, *plan)) << "the copy differs from the plan";
    EXPECT_TRUE(std::is_sorted(plan->dropped.begin(), plan->dropped.end(),
                               [](auto& a, auto& b) { return a.offset < b.offset; }));
    for (const auto& p : plan->patches) {
        EXPECT_LE(p.offset + p.bytes.size(), dump.size());
        for (const auto& d : plan->dropped) {
            EXPECT_FALSE(p.offset < d.offset + d.length && d.offset < p.offset + p.bytes.size())
                << "patch at " << p.offset << " overlaps dropped " << d.offset;
        }
    }

    MemorySource again(result.copy);
    auto info2 = parse_minidump_streams(again);
    EXPECT_TRUE(info2) << "the copy does not read: " << info2.error().text;
    if (!info2) return result;
    auto plan2 = slim_minidump(again, *info2, scrub);
    EXPECT_TRUE(plan2) << "the copy does not plan: " << plan2.error().text;
    if (!plan2) return result;
    VectorSink sink2;
    EXPECT_TRUE(write_slim_minidump(again, sink2, *plan2));
    EXPECT_TRUE(sink2.out == result.copy) << "slimming the copy again changed it";
    return result;
}

// The error text of reading, or of planning when reading succeeds; "ok" when both succeed.
inline std::string failure_text(const Bytes& dump, const ScrubFunction& scrub = same_length_scrub) {
    MemorySource source(dump);
    auto info = parse_minidump_streams(source);
    if (!info) return info.error().text;
    auto plan = slim_minidump(source, *info, scrub);
    if (!plan) return plan.error().text;
    return "ok";
}

// The bytes of `dump` at [offset, offset + length), as far as it goes.
inline Bytes slice(const Bytes& dump, std::size_t offset, std::size_t length) {
    offset = std::min(offset, dump.size());
    length = std::min(length, dump.size() - offset);
    return Bytes(dump.begin() + offset, dump.begin() + offset + length);
}

}  // namespace talvorn::minidump::test
