// The readers of keys and signatures: the built-in release key's text, detached and release
// signature texts checked against a valid key, the tolerant base64, and the self-update's
// minisign key and signature files.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "talvorn/hub/signatures.hpp"
#include "talvorn/platform/minisign.hpp"

namespace {

// The base point's encoding: a valid key that no signature here is made with.
constexpr std::string_view valid_key = "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvorn;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> message(data, size);
    (void)hub::decode_base64_lenient(text);
    (void)hub::load_launcher_public_key(text);
    (void)hub::verify_detached_signature(message, text, valid_key);
    (void)hub::verify_release_signature(message, text, valid_key);

    (void)platform::parse_minisign_key(text);
    (void)platform::parse_minisign_key_base64(text);
    platform::MinisignKey key;
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    key.public_key = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    (void)platform::verify_minisign(key, message, text);
    return 0;
}
