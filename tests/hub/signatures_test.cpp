/*
 * Checks the reading of release keys and signatures, and two forms of Ed25519 verification, strict
 * and standard. The tests start with base64 text and point decoding, go on to key loading and
 * published vectors, and then build signatures by hand to show where the two forms part and where
 * both refuse. The last test runs the text-level functions from signature text and key text to a
 * verdict. Malformed text is an error there, while a well-formed signature that does not match is
 * a plain false from one function and a refusal from the other.
 */
#include "talvorn/hub/signatures.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_release_server.hpp"

namespace talvorn::hub {
namespace {

using testing::TestSigningKey;

// Reads two digits at a time, so "af82" gives 0xaf and 0x82. An empty text gives no bytes, and an
// odd last digit is dropped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies without a length check, so the input must not exceed 32 bytes; a shorter one would leave
// zeros at the end.
PublicKey key_of(const std::vector<std::uint8_t>& bytes) {
    PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// As with `key_of`, the length is the caller's duty: at most 64 bytes, which is why the Wycheproof
// test sorts out other sizes first.
Signature signature_of(const std::vector<std::uint8_t>& bytes) {
    Signature signature{};
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    return signature;
}

std::string b64(const std::vector<std::uint8_t>& bytes) {
    return base64_encode(bytes);
}

TEST(Signatures, LenientBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // Seven letters carry 42 bits: five bytes and two bits over. "8" and "9" differ only in those
    // two bits, so both endings read as "hello".
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},               // padding not required
        {"aGVs=bG8", "hello"},              // "=" may stand in the middle
        {"aGVs\r\nbG8=\r\n", "hello"},      // line breaks skipped
        {"aGVsbG9", std::string("hello")},  // left-over bits dropped unchecked
        {"", std::string()},
        {"====", std::string()},
        {"aGVs bG8=", std::nullopt},  // a space is not skipped
        {"aGVs\tbG8=", std::nullopt},
        {"aGVs-G8=", std::nullopt},  // URL-safe letters are not standard
        {"aGVs_G8=", std::nullopt},
        {"aGVsbG8=\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_base64_lenient(c.text);
        // No value means the text must be refused, which differs from an empty string, where the
        // text is accepted and holds no bytes.
        if (!c.bytes) {
            EXPECT_FALSE(got) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
    }
    // Strict reading is the common one and refuses what the lenient one lets through.
    EXPECT_TRUE(base64_decode("aGVsbG8="));
    EXPECT_FALSE(base64_decode("aGVsbG8"));
    EXPECT_FALSE(base64_decode("aGVs\r\nbG8="));
}

TEST(Signatures, PointDecoding) {
    // The encoding is y in little-endian order, so a leading 1 followed by zeros is y = 1, the
    // neutral element with x = 0.
    std::array<std::uint8_t, 32> identity{1};
    EXPECT_TRUE(decodes_to_point(identity));
    // x = 0 with the sign bit set is no point.
    auto negative_zero = identity;
    // The top bit of the last byte is the sign of x, and zero has no negative.
    negative_zero[31] = 0x80;
    EXPECT_FALSE(decodes_to_point(negative_zero));
    // y = p is not canonical; y = p - 1 (the order-2 point) is.
    std::array<std::uint8_t, 32> y_p{};
    y_p.fill(0xff);
    // p is 2^255 - 19, which is ed, thirty times ff, then 7f in little-endian order.
    y_p[0] = 0xed;
    y_p[31] = 0x7f;
    EXPECT_FALSE(decodes_to_point(y_p));
    auto y_p_minus_1 = y_p;
    // One less in the lowest byte gives p - 1, that is y = -1, again with x = 0 but in canonical
    // form.
    y_p_minus_1[0] = 0xec;
    EXPECT_TRUE(decodes_to_point(y_p_minus_1));
    // y = 2 gives an x^2 that is not a square.
    std::array<std::uint8_t, 32> y2{2};
    EXPECT_FALSE(decodes_to_point(y2));
    TestSigningKey key;
    EXPECT_TRUE(decodes_to_point(key_of(key.public_key())));
}

TEST(Signatures, KeyLoading) {
    TestSigningKey key;
    const auto raw = key.public_key();
    // An Ed25519 SubjectPublicKeyInfo: a 12-byte DER header and the key.
    std::vector<std::uint8_t> spki = from_hex("302a300506032b6570032100");
    // 12 header bytes and 32 key bytes make 44, which base64 writes as 60 characters.
    spki.insert(spki.end(), raw.begin(), raw.end());
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----\r\n" + b64(spki) + "\r\n-----END PUBLIC KEY-----\r\n";
    // 26 + 2 for the first line, 60 + 2 for the base64 and 24 + 2 for the last line make 116.
    ASSERT_EQ(pem.size(), 116u);

    // The bare key, the PEM text, the bare key with white space around it and the base64 of the
    // DER form must load to the same 32 bytes.
    for (const std::string& text : {b64(raw), pem, " " + b64(raw) + "\n", b64(spki)}) {
        auto loaded = load_launcher_public_key(text);
        ASSERT_TRUE(loaded) << text << ": " << loaded.error();
        EXPECT_EQ(std::vector<std::uint8_t>(loaded->begin(), loaded->end()), raw);
    }

    // y = 2, which the point test above shows to be no point: the right length alone does not make
    // a key.
    std::array<std::uint8_t, 32> not_a_point{2};
    struct Case {
        std::string text;
        std::string error;
    };
    // The cases fail at successive stages: no key at all, text that is not base64, a wrong length,
    // and 32 bytes that are no point. PEM lines with nothing between them count as no key.
    const Case cases[] = {
        {"", "This launcher was built without a release key, so it refuses every signed install"},
        {"-----BEGIN PUBLIC KEY-----\r\n-----END PUBLIC KEY-----\r\n",
         "This launcher was built without a release key, so it refuses every signed install"},
        {"not base64!", "Bad compiled-in public key PEM"},
        {b64(std::vector<std::uint8_t>(31, 7)), "Compiled-in public key is not 32 bytes"},
        {b64(std::vector<std::uint8_t>(not_a_point.begin(), not_a_point.end())),
         "signature error: Cannot decompress Edwards point"},
    };
    for (const auto& c : cases) {
        auto loaded = load_launcher_public_key(c.text);
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_EQ(loaded.error(), c.error) << c.text;
    }
}

// RFC 8032 section 7.1, tests 1 to 3: secret key, public key, message, signature.
struct Rfc8032Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};
constexpr Rfc8032Vector rfc8032_vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Signatures, Rfc8032Vectors) {
    for (const auto& v : rfc8032_vectors) {
        const auto secret = from_hex(v.secret);
        const auto message = from_hex(v.message);
        const auto key = key_of(from_hex(v.public_key));
        const auto signature = signature_of(from_hex(v.signature));

        // The vector holds together: OpenSSL derives the same key and signature from the secret.
        EVP_PKEY* pkey =
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
        // Stops here on failure, since the next call needs a real key object.
        ASSERT_NE(pkey, nullptr);
        std::array<std::uint8_t, 32> derived{};
        // Holds the buffer size going in; OpenSSL replaces it with the number of bytes written.
        std::size_t length = derived.size();
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, derived.data(), &length), 1);
        EXPECT_EQ(derived, key) << v.public_key;
        EVP_PKEY_free(pkey);

        EXPECT_TRUE(verify_ed25519_strict(key, message, signature)) << v.public_key;
        EXPECT_TRUE(verify_ed25519_standard(key, message, signature)) << v.public_key;
        auto tampered = message;
        // One zero byte more is a different message, also for the first vector, whose message is
        // empty.
        tampered.push_back(0);
        EXPECT_FALSE(verify_ed25519_strict(key, tampered, signature));
        EXPECT_FALSE(verify_ed25519_standard(key, tampered, signature));
    }
}

TEST(Signatures, WycheproofBothForms) {
    // The path is relative, so the test has to run from the directory that holds `data`.
    std::ifstream in("data/wycheproof_ed25519_test.json");
    ASSERT_TRUE(in) << "data/wycheproof_ed25519_test.json";
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str());
    std::size_t count = 0;
    for (const auto& group : doc.at("testGroups")) {
        const auto key_bytes = from_hex(group.at("publicKey").at("pk").get<std::string>());
        // Guards `key_of`, which does not check the length itself.
        ASSERT_EQ(key_bytes.size(), 32u);
        const auto key = key_of(key_bytes);
        for (const auto& test : group.at("tests")) {
            ++count;
            const auto id = test.at("tcId").get<int>();
            const auto message = from_hex(test.at("msg").get<std::string>());
            const auto sig_bytes = from_hex(test.at("sig").get<std::string>());
            const bool valid = test.at("result").get<std::string>() == "valid";
            // `signature_of` has room for 64 bytes only, so other sizes take the text route, where
            // the length is refused before verification.
            if (sig_bytes.size() != 64) {
                // Only 64-byte signatures reach the verifier; the text checks refuse the rest.
                EXPECT_FALSE(valid) << id;
                auto detached = verify_detached_signature(message, b64(sig_bytes), b64(key_bytes));
                ASSERT_FALSE(detached) << id;
                EXPECT_EQ(detached.error(), "Signature is not 64 bytes") << id;
                continue;
            }
            const auto signature = signature_of(sig_bytes);
            EXPECT_EQ(verify_ed25519_strict(key, message, signature), valid) << id;
            EXPECT_EQ(verify_ed25519_standard(key, message, signature), valid) << id;
        }
    }
    // Compares with the file's own total, so a group or test passed over by the loops would show.
    EXPECT_EQ(count, doc.at("numberOfTests").get<std::size_t>());
}

// A small-order R or key: the strict form refuses it, the standard form accepts it when the
// encodings match.
TEST(Signatures, SmallOrderPointsSplitTheForms) {
    // sodium_init answers 0 the first time and 1 when already initialised; only a negative value
    // is a failure.
    ASSERT_GE(sodium_init(), 0);
    const std::string message = "small order";

    // Key A = the neutral element: [S]B - [k]A = [S]B, so R = [S]B verifies for any S.
    PublicKey identity{1};
    std::array<std::uint8_t, 32> s{};
    s[0] = 42;
    Signature with_identity_key{};
    // Writes R = [42]B into the first half. The unclamped call is needed because clamping would
    // change 42, and R would no longer match the S stored below.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(with_identity_key.data(), s.data()), 0);
    // S fills the second half, as an Ed25519 signature is R followed by S.
    std::copy(s.begin(), s.end(), with_identity_key.begin() + 32);
    EXPECT_TRUE(verify_ed25519_standard(identity, bytes_of(message), with_identity_key));
    EXPECT_FALSE(verify_ed25519_strict(identity, bytes_of(message), with_identity_key));

    // R = the neutral element under a proper key A = [a]B: S = k a makes [S]B - [k]A neutral.
    std::array<std::uint8_t, 32> a{};
    // Gives a nonzero scalar below the group order, so `key` is a public key of full order.
    crypto_core_ed25519_scalar_random(a.data());
    PublicKey key{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(key.data(), a.data()), 0);
    Signature small_r{};
    // R must be in place before the hashing, because the challenge k covers it.
    small_r[0] = 1;
    std::array<std::uint8_t, 64> digest{};
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    // The verifier's own challenge, SHA-512 over R, then A, then the message. Another order would
    // give another k, and the S made from it would not verify.
    crypto_hash_sha512_update(&state, small_r.data(), 32);
    crypto_hash_sha512_update(&state, key.data(), 32);
    crypto_hash_sha512_update(&state, bytes_of(message).data(), message.size());
    crypto_hash_sha512_final(&state, digest.data());
    std::array<std::uint8_t, 32> k{};
    // Brings the 64-byte digest down to a scalar below the group order.
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
    // With S = k a, [S]B is [k a]B and [k]A is the same point, so their difference is the neutral
    // element, which is R.
    crypto_core_ed25519_scalar_mul(small_r.data() + 32, k.data(), a.data());
    EXPECT_TRUE(verify_ed25519_standard(key, bytes_of(message), small_r));
    EXPECT_FALSE(verify_ed25519_strict(key, bytes_of(message), small_r));
}

// A key is decoded as RFC 8032 says before either form uses it: other encodings of the neutral
// element, under which [S]B = R verifies for any message, are no keys.
TEST(Signatures, NonCanonicalKeysAreRefusedByBoth) {
    ASSERT_GE(sodium_init(), 0);
    const std::string message = "any message at all";
    std::array<std::uint8_t, 32> s{};
    s[0] = 7;
    Signature signature{};
    // R = [7]B with S = 7, which holds under a neutral key whatever the message is.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(signature.data(), s.data()), 0);
    std::copy(s.begin(), s.end(), signature.begin() + 32);

    PublicKey canonical{1};
    // The control: this signature does verify under the canonical encoding, so the refusals below
    // come from the key's encoding alone.
    ASSERT_TRUE(verify_ed25519_standard(canonical, bytes_of(message), signature));
    PublicKey negative_zero = canonical;  // x = 0 with the sign bit set
    negative_zero[31] = 0x80;
    PublicKey y_above_p{};  // y = p + 1, which is 1 once reduced
    y_above_p.fill(0xff);
    // p begins with ed, so ee is p + 1. The number still fits in 255 bits and would pass for y = 1
    // if it were reduced instead of refused.
    y_above_p[0] = 0xee;
    y_above_p[31] = 0x7f;
    for (const PublicKey& key : {negative_zero, y_above_p}) {
        EXPECT_FALSE(verify_ed25519_standard(key, bytes_of(message), signature));
        EXPECT_FALSE(verify_ed25519_strict(key, bytes_of(message), signature));
    }
}

TEST(Signatures, NonCanonicalSIsRefusedByBoth) {
    TestSigningKey signer;
    const std::string message = "malleable";
    auto signature = signature_of(signer.sign(message));
    const auto key = key_of(signer.public_key());
    // Shows that the untouched signature is valid, so the change to S is what gets refused later.
    ASSERT_TRUE(verify_ed25519_strict(key, bytes_of(message), signature));
    // S + L, the group order, added little-endian.
    const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Adds byte by byte from the lowest: 0xf0 + 0xed is 0x1dd, which stores dd and carries 1.
        unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L and L is just over 2^252, so the sum fits in 32 bytes and nothing may be left
    // to carry.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verify_ed25519_strict(key, bytes_of(message), signature));
    EXPECT_FALSE(verify_ed25519_standard(key, bytes_of(message), signature));
}

TEST(Signatures, DetachedAndReleaseSignatureTexts) {
    TestSigningKey signer, other;
    const std::string key = signer.public_key_base64();
    const std::string message = "{\"version\":\"1.0.0\"}";
    const std::string good = signer.sign_base64(message);
    std::string unpadded = good;
    // 64 bytes take 88 characters of base64, the last two of them "=", so 86 remain.
    while (unpadded.back() == '=')
        unpadded.pop_back();
    std::string wrapped = good;
    wrapped.insert(40, "\r\n");
    std::string padding_inside = unpadded;
    padding_inside.insert(10, "=");

    // White space at the ends is trimmed, also the em space U+2003 written here as three bytes.
    // Inside the text, line breaks and "=" are passed over by the lenient reading.
    for (const std::string& text :
         {good, "  " + good + "\r\n", "\xe2\x80\x83" + good, wrapped, unpadded, padding_inside}) {
        auto detached = verify_detached_signature(bytes_of(message), text, key);
        ASSERT_TRUE(detached) << text << ": " << detached.error();
        // Two layers: the first says that the texts could be read, the inner one whether the
        // signature matches.
        EXPECT_TRUE(*detached) << text;
        EXPECT_TRUE(verify_release_signature(bytes_of(message), text, key)) << text;
    }

    struct Case {
        std::string text;
        const char* detached_error;
        const char* release_error;
    };
    std::string with_space = good;
    // A space is trimmed at the ends only, so one in the middle spoils the text.
    with_space.insert(20, " ");
    std::string url_safe = good;
    url_safe[5] = '-';
    // White space alone trims to an empty text. That is valid base64 for no bytes, so it fails on
    // length and not as bad base64.
    const Case bad_texts[] = {
        {with_space, "Signature is not valid base64", "Release signature is not valid base64"},
        {url_safe, "Signature is not valid base64", "Release signature is not valid base64"},
        {b64(std::vector<std::uint8_t>(63, 1)), "Signature is not 64 bytes",
         "Release signature is not 64 bytes"},
        {b64(std::vector<std::uint8_t>(65, 1)), "Signature is not 64 bytes",
         "Release signature is not 64 bytes"},
        {" \r\n\t", "Signature is not 64 bytes", "Release signature is not 64 bytes"},
    };
    for (const auto& c : bad_texts) {
        auto detached = verify_detached_signature(bytes_of(message), c.text, key);
        ASSERT_FALSE(detached) << c.text;
        EXPECT_EQ(detached.error(), c.detached_error);
        auto release = verify_release_signature(bytes_of(message), c.text, key);
        ASSERT_FALSE(release) << c.text;
        EXPECT_EQ(release.error(), c.release_error);
        // The signature text is judged before the key is loaded.
        auto no_key = verify_detached_signature(bytes_of(message), c.text, "");
        ASSERT_FALSE(no_key);
        EXPECT_EQ(no_key.error(), c.detached_error);
    }

    // Well formed but not valid: a changed byte, a re-indented copy, another key.
    const std::string refusal =
        "Release signature does not verify against this launcher's key. Refusing to install.";
    using Triple = std::tuple<std::string, std::string, std::string>;
    // Message, signature and key. The second message is the same JSON with other spacing, which
    // shows that bytes are compared and not the parsed content.
    const Triple invalid[] = {{message + " ", good, key},
                              {"{ \"version\": \"1.0.0\" }", good, key},
                              {message, good, other.public_key_base64()},
                              {message, other.sign_base64(message), key}};
    for (const auto& [msg, sig, k] : invalid) {
        auto detached = verify_detached_signature(bytes_of(msg), sig, k);
        // A mismatch is an answer here, not an error; `verify_release_signature` turns the same
        // false into a refusal.
        ASSERT_TRUE(detached) << detached.error();
        EXPECT_FALSE(*detached) << msg;
        auto release = verify_release_signature(bytes_of(msg), sig, k);
        ASSERT_FALSE(release);
        EXPECT_EQ(release.error(), refusal);
    }

    // A release signature made over the raw digest instead of its hex text does not verify.
    const std::string archive = "archive bytes";
    const std::string hex = sha256_hex(std::string_view(archive));
    // The 64 hex digits become the 32 bytes they stand for, so both signatures below concern the
    // same digest in two spellings.
    const auto raw_digest = from_hex(hex);
    const std::string over_raw =
        signer.sign_base64(std::string_view(reinterpret_cast<const char*>(raw_digest.data()), 32));
    // The control: signed over the hex text, the same digest verifies.
    EXPECT_TRUE(verify_release_signature(bytes_of(hex), signer.sign_base64(hex), key));
    auto raw = verify_release_signature(bytes_of(hex), over_raw, key);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), refusal);

    // No key built in: every well-formed signature is refused with the key loader's text.
    auto unconfigured = verify_detached_signature(bytes_of(message), good, "");
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error(),
              "This launcher was built without a release key, so it refuses every signed install");
}

}  // namespace
}  // namespace talvorn::hub
