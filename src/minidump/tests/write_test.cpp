#include <gtest/gtest.h>

#include "test_support.hpp"

namespace talvorn::minidump {
namespace {

using test::Bytes;
using test::DumpWriter;
using test::slice;

constexpr std::size_t MiB = 1 << 20;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(1 + i % 251);
    return b;
}

// A 3 MiB dump whose comment stream spans both 1 MiB boundaries: written in pieces of at most
// 1 MiB, the stream is zero on both sides of each boundary.
TEST(Write, PiecesOfOneMebibyte) {
    DumpWriter w(2);
    const auto threads = w.thread_list(0, {{0x1000, Bytes(4096, 0x42)}});
    const auto comment = w.stream(1, 10, pattern(3 * MiB - 8192));
    w.append(pattern(4096));
    ASSERT_GT(w.bytes().size(), 3 * MiB - 4096);
    const Bytes dump = w.bytes();

    MemorySource memory(dump);
    auto info = parse_minidump_streams(memory);
    ASSERT_TRUE(info);
    auto plan = slim_minidump(memory, *info, test::same_length_scrub);
    ASSERT_TRUE(plan);
    test::SpySource source(dump);
    test::VectorSink sink;
    ASSERT_TRUE(write_slim_minidump(source, sink, *plan));
    EXPECT_EQ(sink.writes, (std::vector<std::size_t>{MiB, MiB, MiB, dump.size() - 3 * MiB}));
    for (const auto& read : source.reads)
        EXPECT_LE(read.length, MiB);

    const Bytes& copy = sink.out;
    EXPECT_EQ(copy, test::expected_copy(dump, *plan));
    for (std::size_t boundary : {MiB, 2 * MiB}) {
        ASSERT_GT(boundary, comment.rva);
        EXPECT_EQ(slice(copy, boundary - 8, 16), Bytes(16, 0)) << boundary;
    }
    EXPECT_EQ(slice(copy, threads.items[0], 4096), Bytes(4096, 0x42));
    EXPECT_EQ(slice(copy, dump.size() - 4096, 4096), pattern(4096));
}

// The writer takes any plan: patches across piece boundaries, overlapping patches (the later
// one stands), overlapping dropped ranges and ranges past the end of the source.
TEST(Write, LaysThePlanOverTheSource) {
    const Bytes source_bytes = pattern(2 * MiB + 300);
    SlimPlan plan;
    plan.patches.push_back({MiB - 3, Bytes(6, 0xA1)});
    plan.patches.push_back({MiB - 1, Bytes(2, 0xB2)});  // wins over the first where they meet
    plan.patches.push_back({10, {}});
    plan.patches.push_back({5, Bytes(3 * MiB, 0xC3)});  // long, and overlaid by the next
    plan.patches.push_back({2 * MiB, Bytes(4, 0xD4)});
    plan.dropped = {{0, 4}, {2, 10}, {2 * MiB + 200, 1000}};
    // The long patch reaches past the end of the source: only what the source holds is written.
    MemorySource source(source_bytes);
    test::VectorSink sink;
    ASSERT_TRUE(write_slim_minidump(source, sink, plan));
    ASSERT_EQ(sink.out.size(), source_bytes.size());

    Bytes expected = source_bytes;
    for (std::size_t i = 0; i < 12; ++i)
        expected[i] = 0;
    for (std::size_t i = 2 * MiB + 200; i < expected.size(); ++i)
        expected[i] = 0;
    for (std::size_t i = MiB - 3; i < MiB + 3; ++i)
        expected[i] = 0xA1;
    expected[MiB - 1] = expected[MiB] = 0xB2;
    for (std::size_t i = 5; i < expected.size(); ++i)
        expected[i] = 0xC3;
    for (std::size_t i = 2 * MiB; i < 2 * MiB + 4; ++i)
        expected[i] = 0xD4;
    EXPECT_TRUE(sink.out == expected);
}

TEST(Write, ErrorsEndTheCopy) {
    const Bytes bytes = pattern(3 * MiB);
    class FailingSink final : public ByteSink {
      public:
        tl::expected<void, MinidumpError> write(std::span<const std::uint8_t>) override {
            if (++calls == 2)
                return tl::unexpected(io_error("No space left on device (os error 28)"));
            return {};
        }
        int calls = 0;
    } sink;
    MemorySource source(bytes);
    EXPECT_EQ(write_slim_minidump(source, sink, {}).error().text,
              "No space left on device (os error 28)");
    EXPECT_EQ(sink.calls, 2);

    class FailingSource final : public ByteSource {
      public:
        tl::expected<std::uint64_t, MinidumpError> size() override { return 3 * MiB; }
        tl::expected<std::size_t, MinidumpError> read_at(std::uint64_t offset,
                                                         std::span<std::uint8_t> out) override {
            if (offset >= MiB) return tl::unexpected(io_error("Input/output error (os error 5)"));
            return out.size();
        }
    } failing;
    test::VectorSink kept;
    EXPECT_EQ(write_slim_minidump(failing, kept, {}).error().kind, ErrorKind::io);
    EXPECT_EQ(kept.out.size(), MiB);
}

}  // namespace
}  // namespace talvorn::minidump
