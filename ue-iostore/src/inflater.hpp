#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"

namespace ue_iostore::detail {

// A zlib (RFC 1950) inflater that can be reused for many blocks. Not shared between threads.
class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates one zlib stream into `out` and returns the number of bytes written. The output is
    // capped at the size of `out`: decoding stops there even when the stream holds more. A
    // stream that is corrupt, or that ends before its end marker while there is room left,
    // fails with Zlib.
    tl::expected<std::size_t, IoStoreError> inflate(std::span<const std::uint8_t> input,
                                                    std::span<std::uint8_t> out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ue_iostore::detail
