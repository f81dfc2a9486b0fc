// The container reader over fuzzed bytes: a 4-byte little-endian length, that many bytes of
// .utoc, and the rest as the bytes of every partition.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ue_iostore/container.hpp"

namespace {

class MemoryPartitions final : public ue_iostore::PartitionSource {
  public:
    explicit MemoryPartitions(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    tl::expected<void, ue_iostore::IoStoreError> read(std::uint64_t, std::uint64_t position,
                                                      std::span<std::uint8_t> out) override {
        if (position > bytes_.size() || out.size() > bytes_.size() - position) {
            return tl::unexpected(ue_iostore::IoStoreError::io("failed to fill whole buffer"));
        }
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position, out.size());
        return {};
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t utoc_size = 0;
    for (int i = 0; i < 4; ++i)
        utoc_size |= std::uint32_t{data[i]} << (8 * i);
    const std::span<const std::uint8_t> rest(data + 4, size - 4);
    const std::size_t cut = std::min<std::size_t>(utoc_size, rest.size());
    auto container = ue_iostore::decode_container("fuzz.utoc", rest.first(cut));
    if (!container) return 0;
    MemoryPartitions partitions(rest.subspan(cut));
    // A limit keeps each read within a few blocks' worth of output.
    const std::size_t chunks = std::min<std::size_t>(container->chunks.size(), 64);
    for (std::size_t k = 0; k < chunks; ++k) {
        (void)ue_iostore::read_chunk_from(partitions, *container, container->chunks[k],
                                          std::uint64_t{1} << 20, {});
    }
    return 0;
}
