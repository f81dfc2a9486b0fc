// The ZIP layer over arbitrary bytes: open, then every entry in turn, read whole, streamed or
// passed over (by the entry's index), as the runtime install and the hub installs read archives.
// Every failure must be an error text that sticks, never an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "talvorn/common/zip_archive.hpp"

namespace {

constexpr std::uint64_t limit = 1 << 20;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talvorn::zip::Reader;
    auto reader = Reader::open(std::span<const std::uint8_t>(data, size));
    if (!reader) {
        check(!reader.error().empty());
        return 0;
    }
    const std::size_t entries = reader->entries().size();
    for (std::size_t i = 0;; ++i) {
        check(i <= entries);
        tl::expected<std::optional<std::size_t>, std::string> read;
        switch (i % 3) {
            case 0: {
                auto member = reader->next(limit);
                if (!member) {
                    read = tl::make_unexpected(member.error());
                } else if (*member) {
                    check((*member)->bytes.size() <= limit);
                    read = (*member)->index;
                } else {
                    read = std::nullopt;
                }
                break;
            }
            case 1: {
                std::uint64_t seen = 0;
                read = reader->next_to(limit, [&](std::span<const std::uint8_t> piece) {
                    seen += piece.size();
                    return tl::expected<void, std::string>{};
                });
                // The sink sees at most one piece past the limit.
                check(seen <= limit + 64 * 1024);
                break;
            }
            default:
                read = reader->skip();
                break;
        }
        if (!read) {
            check(!read.error().empty());
            auto again = reader->skip();
            check(!again && again.error() == read.error());
            return 0;
        }
        if (!*read) return 0;
        check(**read == i);
    }
}
