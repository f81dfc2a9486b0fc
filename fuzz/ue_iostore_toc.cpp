// parse_toc over arbitrary bytes, then serialize_toc and the perfect-hash lookup on what parsed.
#include <cstddef>
#include <cstdint>

#include "ue_iostore/perfect_hash.hpp"
#include "ue_iostore/toc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto toc = ue_iostore::parse_toc({data, size});
    if (!toc) return 0;
    (void)ue_iostore::serialize_toc(*toc);
    (void)ue_iostore::toc_seeds(*toc);
    for (std::size_t i = 0; i < toc->chunk_ids.size() && i < 64; ++i) {
        (void)ue_iostore::lookup_chunk_perfect_hash(*toc, toc->chunk_ids[i]);
    }
    return 0;
}
