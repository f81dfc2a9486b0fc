/*
 * Supplies empty LZNA and Bitknit models and quantum decoders that throw Fail, so a quantum handed
 * to either one is refused without being read.
 */
#include "internal.hpp"

namespace quillfen::test_encoder::check {

struct LznaModel {};
struct BitknitModel {};

// The model structs are completed in this file, and deleting through the pointer needs the
// complete type.
void ModelDeleter::operator()(LznaModel* m) const {
    delete m;
}
void ModelDeleter::operator()(BitknitModel* m) const {
    delete m;
}
std::unique_ptr<LznaModel, ModelDeleter> new_lzna_model() {
    return std::unique_ptr<LznaModel, ModelDeleter>(new LznaModel);
}
std::unique_ptr<BitknitModel, ModelDeleter> new_bitknit_model() {
    return std::unique_ptr<BitknitModel, ModelDeleter>(new BitknitModel);
}
std::size_t decode_lzna_quantum(std::span<const std::uint8_t>, std::span<std::uint8_t>, std::size_t,
                                LznaModel&) {
    throw Fail{};
}
std::size_t decode_bitknit_quantum(BitknitModel&, std::span<const std::uint8_t>,
                                   std::span<std::uint8_t>, std::size_t) {
    throw Fail{};
}

}  // namespace quillfen::test_encoder::check
