/*
 * Turns key and signature text into bytes and checks Ed25519 signatures over a message. The two
 * checks that take signature text decode it, require 64 bytes, load the key and then use the
 * strict libsodium verifier. The standard verifier takes ready-made bytes and goes through
 * OpenSSL. Both routes rely on the same curve-point test, run by the key loader in one case and by
 * the verifier itself in the other.
 */
#include "talvorn/hub/signatures.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "talvorn/build_config.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::hub {

namespace {

constexpr const char* no_key_text =
    "This launcher was built without a release key, so it refuses every signed install";

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The result is null when the allocation fails; `decodes_to_point` tests all its numbers together
// before it uses them.
Bn bn() {
    return Bn(BN_new());
}

// Signature text as the checks read it: trimmed of Unicode White_Space, then read leniently.
std::optional<std::vector<std::uint8_t>> decode_signature_text(std::string_view text) {
    return decode_base64_lenient(text::trim(text::lossy_utf8(text)));
}

}  // namespace

std::string_view builtin_release_key() {
    return talvorn::build::release_pubkey;
}

std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
    auto bytes = base64_decode(text, Base64Reading::lenient);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Works out x^2 from y and asks whether it has a root, without computing x. For example, y = 1
// gives x^2 = 0, so the encoding passes with a clear sign bit and fails with a set one.
bool decodes_to_point(std::span<const std::uint8_t, 32> encoding) {
    // RFC 8032 section 5.1.3 over the field of p = 2^255 - 19, with BIGNUM arithmetic: a key is
    // decoded once per check, so speed does not matter here.
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(encoding.begin(), encoding.end(), y_bytes.begin());
    // The top bit of the last byte is the sign of x and no part of y. It must be saved and cleared
    // before y is read, or every encoding with that bit set would fail the range test.
    const bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), one = bn();
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;

    // p = 2^255 - 19
    BN_set_word(p.get(), 1);
    BN_lshift(p.get(), p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get());
    // The 19 values from p to 2^255 - 1 fit in the 255 bits but would be second spellings of 0 to
    // 18.
    if (BN_cmp(y.get(), p.get()) >= 0) return false;

    // d = -121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    // Subtracting from p applies the minus sign of d and keeps the value within the field.
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

    // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never 0 because d is not a square.
    BN_set_word(one.get(), 1);
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());

    // x = 0 admits only the positive root.
    if (BN_is_zero(x2.get())) return !x_sign;
    // Euler's criterion: x^2 has a root when (x^2)^((p-1)/2) = 1.
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 1);
    // p is odd, so p - 1 is even and the shift halves it exactly. For a nonzero x^2 the power is
    // either 1 or p - 1.
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(t.get());
}

// Lines are joined without a separator, so base64 wrapped over several lines reads as one run and
// a bare one-line key takes the same path as a PEM block.
tl::expected<PublicKey, std::string> load_launcher_public_key(std::string_view key_text) {
    std::string joined;
    std::string_view rest = key_text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a newline; the empty view then ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 5) == "-----") continue;
        joined.append(line);
    }
    std::string trimmed = text::trim(text::lossy_utf8(joined));
    if (trimmed.empty()) return tl::make_unexpected(std::string(no_key_text));
    auto bytes = decode_base64_lenient(trimmed);
    if (!bytes) return tl::make_unexpected(std::string("Bad compiled-in public key PEM"));
    if (bytes->size() < 32) {
        return tl::make_unexpected(std::string("Compiled-in public key is not 32 bytes"));
    }
    PublicKey key{};
    // An Ed25519 PEM block decodes to 44 bytes, 12 of DER header and then the key, so taking the
    // tail skips the header. A bare key of 32 bytes is taken whole. The size test above keeps
    // `end() - 32` inside the buffer.
    std::copy(bytes->end() - 32, bytes->end(), key.begin());
    if (!decodes_to_point(key)) {
        return tl::make_unexpected(std::string("signature error: Cannot decompress Edwards point"));
    }
    return key;
}

bool verify_ed25519_strict(const PublicKey& key, std::span<const std::uint8_t> message,
                           const Signature& signature) {
    // libsodium's verifier is the strict form: it refuses a non-canonical S, a small-order R, a
    // non-canonical or small-order key, and compares the recomputed R byte for byte.
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

bool verify_ed25519_standard(const PublicKey& key, std::span<const std::uint8_t> message,
                             const Signature& signature) {
    // The key is decoded first (RFC 8032 section 5.1.3): OpenSSL takes y >= p and a negative zero,
    // which give other encodings of points it then uses, the neutral element among them.
    if (!decodes_to_point(key)) return false;
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct MdFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (!md) return false;
    // The digest argument stays null because Ed25519 does its own hashing inside the algorithm;
    // OpenSSL refuses a named digest here.
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, which a plain
    // truth test would take for success.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

tl::expected<void, std::string> verify_release_signature(std::span<const std::uint8_t> message,
                                                         std::string_view signature_text,
                                                         std::string_view key_text) {
    auto bytes = decode_signature_text(signature_text);
    if (!bytes) return tl::make_unexpected(std::string("Release signature is not valid base64"));
    // The exact length also guarantees that the copy below fills the fixed array and does not run
    // past it.
    if (bytes->size() != 64) {
        return tl::make_unexpected(std::string("Release signature is not 64 bytes"));
    }
    auto key = load_launcher_public_key(key_text);
    if (!key) return tl::make_unexpected(key.error());
    Signature signature{};
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    if (!verify_ed25519_strict(*key, message, signature)) {
        return tl::make_unexpected(std::string(
            "Release signature does not verify against this launcher's key. Refusing to install."));
    }
    return {};
}

// There are three outcomes, and a mismatch is a value here, not an error as in
// `verify_release_signature`. The returned object converts to true when it merely holds a value,
// so callers must test the contained bool as well.
tl::expected<bool, std::string> verify_detached_signature(std::span<const std::uint8_t> message,
                                                          std::string_view signature_text,
                                                          std::string_view key_text) {
    auto bytes = decode_signature_text(signature_text);
    if (!bytes) return tl::make_unexpected(std::string("Signature is not valid base64"));
    if (bytes->size() != 64) return tl::make_unexpected(std::string("Signature is not 64 bytes"));
    auto key = load_launcher_public_key(key_text);
    if (!key) return tl::make_unexpected(key.error());
    Signature signature{};
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    return verify_ed25519_strict(*key, message, signature);
}

}  // namespace talvorn::hub
