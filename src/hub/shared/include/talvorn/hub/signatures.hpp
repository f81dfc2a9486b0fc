#pragma once

// The launcher's built-in Ed25519 release key and the checks made against it: release
// signatures given by the hub, detached signature files of the release server, and the plain
// Ed25519 checks that author statements use. Pure functions over bytes and text: no files, no
// network, no state; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/base64.hpp"

namespace talvorn::hub {

// Lower-case hexadecimal SHA-256 of bytes in memory: the form of every file, archive and key hash
// the hub code compares, byte for byte.
using talvorn::sha256_hex;

// Strict base64 (standard alphabet, canonical padding, nothing else) for author statements.
using talvorn::base64_decode;

// The 32 bytes of an Ed25519 public key (RFC 8032 encoding of the point A).
using PublicKey = std::array<std::uint8_t, 32>;
// R (32 bytes) followed by S (32 bytes, little-endian).
using Signature = std::array<std::uint8_t, 64>;

// The release key built into this launcher (the `release_pubkey` build setting): the base64 of
// the 32 key bytes, or a PEM public-key block; empty in a build that was not given one.
std::string_view builtin_release_key();

// The tolerant base64 reading of key blocks and detached signature files: CR, LF and "=" are
// skipped wherever they stand; every other byte must be a letter of the standard alphabet; bits
// left over after the last whole byte are dropped unchecked; any length is accepted. None when a
// byte outside the alphabet appears (callers word that failure themselves).
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);

// Whether 32 bytes are the RFC 8032 encoding of a point of the curve (y below p, x recoverable,
// no negative zero).
bool decodes_to_point(std::span<const std::uint8_t, 32> encoding);

// Loads a verification key from key text: marker lines ("-----…") dropped, the rest joined,
// trimmed of white space and read leniently; the last 32 bytes are the key, which must decode to
// a curve point. Errors: "Bad compiled-in public key PEM", "Compiled-in public key is not 32
// bytes", "signature error: Cannot decompress Edwards point", and for an empty text (a build
// without a release key) a text saying so.
tl::expected<PublicKey, std::string> load_launcher_public_key(
    std::string_view key_text = builtin_release_key());

// Strict Ed25519 verification: S below the group order, R and the key valid points not of small
// order, and the encoding of [S]B - [k]A equal to R. Used for everything the maker signs.
bool verify_ed25519_strict(const PublicKey& key, std::span<const std::uint8_t> message,
                           const Signature& signature);

// Standard Ed25519 verification: the key must decode as RFC 8032 says (y below p, no negative
// zero), S below the group order, encodings compared; small-order points allowed. Used for
// author statements.
bool verify_ed25519_standard(const PublicKey& key, std::span<const std::uint8_t> message,
                             const Signature& signature);

// Checks a hub release signature (base64 text, trimmed) over the message strictly. Errors:
// "Release signature is not valid base64", "Release signature is not 64 bytes", the key loader's
// text, or "Release signature does not verify against this launcher's key. Refusing to install."
// The signature text is examined before the key is loaded.
tl::expected<void, std::string> verify_release_signature(
    std::span<const std::uint8_t> message, std::string_view signature_text,
    std::string_view key_text = builtin_release_key());

// Checks a detached signature file's text against the exact bytes of the signed file: true when
// it verifies strictly, false for a well-formed 64-byte signature that does not. Errors:
// "Signature is not valid base64", "Signature is not 64 bytes", or the key loader's text.
tl::expected<bool, std::string> verify_detached_signature(
    std::span<const std::uint8_t> message, std::string_view signature_text,
    std::string_view key_text = builtin_release_key());

}  // namespace talvorn::hub
