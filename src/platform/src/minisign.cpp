/*
 * Reads minisign public keys and checks signature files against a message with libsodium. Keys and
 * signatures are lines of strict base64 that decode to records of a fixed size, so the size is
 * checked before any bytes are copied out. Verification goes through the file's shape, the
 * algorithm, the key id, the signature over the contents and last the signature over the trusted
 * comment; the first step that fails ends it with its own error text.
 */
#include "talvorn/platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "talvorn/encoding/base64.hpp"
#include "talvorn/encoding/bytes.hpp"

namespace talvorn::platform {

namespace {

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads. It returns 1 when the library
    // was already started, which is as good as 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict standard base64 with padding; none for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The views point into `text`, which must outlive them. Blank lines are kept, but a final newline
// adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    // minisign names a key by its id read as a little-endian number, in upper-case hex without
    // leading zeros.
    return fmt::format("{:X}", bytes::load_u64_le(key_id.data()));
}

// The comment line is optional. The key line decodes to 2 bytes of algorithm, 8 of key id and 32
// of public key, 42 in all.
tl::expected<MinisignKey, std::string> parse_minisign_key(std::string_view key_file_text) {
    auto lines = lines_of(key_file_text);
    std::size_t at = 0;
    if (at < lines.size() && starts_with(lines[at], "untrusted comment:")) ++at;
    if (at >= lines.size()) return tl::make_unexpected(std::string("the key has no key line"));
    // Blank lines after the key are accepted; any other text means this is not a plain key file.
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
        if (!lines[i].empty()) {
            return tl::make_unexpected(std::string("the key has text after its key line"));
        }
    }
    auto bytes = decode_base64(lines[at]);
    if (!bytes) return tl::make_unexpected(std::string("the key line is not base64"));
    if (bytes->size() != 42) {
        return tl::make_unexpected(
            fmt::format("the key holds {} bytes, a minisign key holds 42", bytes->size()));
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return tl::make_unexpected(std::string("the key is not an Ed25519 minisign key"));
    }
    MinisignKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
    return key;
}

// Here the whole key file, comment line included, is wrapped in a further layer of base64, so the
// key line gets decoded twice.
tl::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    if (!text) return tl::make_unexpected(std::string("the key is not base64"));
    return parse_minisign_key(bytes::as_text(*text));
}

tl::expected<void, std::string> verify_minisign(const MinisignKey& key,
                                                std::span<const std::uint8_t> message,
                                                std::string_view signature_file_text) {
    if (!sodium_ready()) return tl::make_unexpected(std::string("libsodium cannot start"));
    auto lines = lines_of(signature_file_text);
    // Trailing blank lines are dropped so that the count below can demand exactly four lines.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
        !starts_with(lines[2], "trusted comment: ")) {
        return tl::make_unexpected(std::string("the signature is not a minisign signature"));
    }
    auto sig = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the fixed offsets below rely
    // on it.
    if (!sig || sig->size() != 74) {
        return tl::make_unexpected(std::string("the signature line is malformed"));
    }
    // "Ed" signs the message itself, "ED" its BLAKE2b hash; the case of the second letter is the
    // only difference.
    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        prehashed = false;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        prehashed = true;
    } else {
        return tl::make_unexpected(std::string("the signature uses an unknown algorithm"));
    }
    std::array<std::uint8_t, 8> key_id;
    std::memcpy(key_id.data(), sig->data() + 2, 8);
    // Compared before the signature so that a wrong key gets a message naming the other key, not a
    // plain mismatch.
    if (key_id != key.key_id) {
        return tl::make_unexpected(fmt::format("it was signed with another key (key id {})",
                                               minisign_key_id_text(key_id)));
    }
    const std::uint8_t* signature = sig->data() + 10;

    int verified;
    if (prehashed) {
        // The signer hashed to 64 bytes, the largest BLAKE2b output; a shorter digest would never
        // verify.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr,
                           0);
        verified = crypto_sign_verify_detached(signature, digest.data(), digest.size(),
                                               key.public_key.data());
    } else {
        verified = crypto_sign_verify_detached(signature, message.data(), message.size(),
                                               key.public_key.data());
    }
    if (verified != 0) {
        return tl::make_unexpected(std::string("the signature does not match the contents"));
    }

    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return tl::make_unexpected(std::string("the global signature line is malformed"));
    }
    std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix or line end. For "trusted comment: v1" that is 64 + 2 = 66 bytes. This ties the
    // comment to this one signature.
    std::vector<std::uint8_t> signed_comment(signature, signature + 64);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.public_key.data()) != 0) {
        return tl::make_unexpected(std::string("the trusted comment does not match its signature"));
    }
    return {};
}

}  // namespace talvorn::platform
