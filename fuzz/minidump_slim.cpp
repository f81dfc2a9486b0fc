// Reads, plans and writes the slimmed copy of every input, as the crash bundle does, and checks
// what the plan promises: the copy is as long as the input, no patch reaches past its end or
// into a dropped range, and every dropped byte that no patch covers is zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "talvorn/minidump/minidump.hpp"
#include "talvorn/minidump/slim.hpp"

namespace {

using namespace talvorn::minidump;

class BufferSink final : public ByteSink {
  public:
    tl::expected<void, MinidumpError> write(std::span<const std::uint8_t> bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t> out;
};

// Same length in UTF-16 units: every 'a' becomes '_'.
std::string scrub(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == 'a') c = '_';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source(std::span(data, size));
    auto info = parse_minidump_streams(source);
    if (!info) return 0;
    auto plan = slim_minidump(source, *info, scrub);
    if (!plan) return 0;
    BufferSink sink;
    if (!write_slim_minidump(source, sink, *plan)) std::abort();
    if (sink.out.size() != size) std::abort();

    std::vector<bool> patched(size, false);
    for (const auto& patch : plan->patches) {
        if (patch.offset > size || patch.bytes.size() > size - patch.offset) std::abort();
        for (const auto& d : plan->dropped) {
            if (patch.offset < d.offset + d.length &&
                d.offset < patch.offset + patch.bytes.size()) {
                std::abort();
            }
        }
        for (std::size_t i = 0; i < patch.bytes.size(); ++i)
            patched[patch.offset + i] = true;
    }
    for (const auto& d : plan->dropped) {
        for (std::uint64_t i = d.offset; i < size && i - d.offset < d.length; ++i) {
            if (!patched[i] && sink.out[i] != 0) std::abort();
        }
    }
    return 0;
}
