#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn::platform {

// A minisign public key: its 8-byte key id and its Ed25519 key.
struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key as minisign writes it: an optional "untrusted comment:" line, then the
// base64 line of "Ed", the key id and the key (42 bytes). Fails with a short text.
tl::expected<MinisignKey, std::string> parse_minisign_key(std::string_view key_file_text);

// The self-update key as the build carries it: base64 of the public key file's text.
tl::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64_text);

// The key id as minisign prints it: the id read as a little-endian number, in upper-case
// hexadecimal without leading zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks a signature file's text against the message: the algorithm is "Ed" (the message
// signed as it is) or "ED" (its BLAKE2b-512 digest signed); the key id must be the key's; the
// signature must verify; and the global signature over the signature and the trusted comment
// must verify, so the comment cannot be swapped. Fails with the reason as a short text.
tl::expected<void, std::string> verify_minisign(const MinisignKey& key,
                                                std::span<const std::uint8_t> message,
                                                std::string_view signature_file_text);

}  // namespace talvorn::platform
