/*
 * Checks the launcher's minisign parsing and verification against keys and signatures made by the
 * real minisign program. The suite creates two key pairs once and shares them: one signs and
 * verifies, the other stands for a foreign signer. Tests derive damaged inputs from good
 * signatures and compare the error text, so each refusal is tied to its own cause.
 */
#include <gtest/gtest.h>

#include "minisign_keys.hpp"
#include "talvorn/platform/minisign.hpp"

namespace talvorn::platform {
namespace {

// A view without a copy, so the string must outlive its use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys = new testing::MinisignKeys();
        other = new testing::MinisignKeys();
    }
    static void TearDownTestSuite() {
        delete keys;
        delete other;
    }
    // Parsed anew on each call, so a test can alter its copy without touching the others.
    static MinisignKey key() { return *parse_minisign_key(keys->public_key_text()); }
    static testing::MinisignKeys* keys;
    static testing::MinisignKeys* other;
};
testing::MinisignKeys* Minisign::keys = nullptr;
testing::MinisignKeys* Minisign::other = nullptr;

TEST_F(Minisign, TheBuildFormOfTheKeyIs152Base64CharactersOfTheKeyFile) {
    std::string b64 = keys->public_key_base64();
    // 152 characters when the key id has all 16 hex digits; minisign drops leading zeros.
    const std::size_t digits = minisign_key_id_text(key().key_id).size();
    // Base64 turns each started group of three bytes into four characters: a 113-byte key file
    // gives (113 + 2) / 3 = 38 groups, hence 152.
    EXPECT_EQ(b64.size(), (keys->public_key_text().size() + 2) / 3 * 4);
    if (digits == 16) {
        EXPECT_EQ(b64.size(), 152u);
    }
    auto from_b64 = parse_minisign_key_base64(b64);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(from_b64) << from_b64.error();
    EXPECT_EQ(from_b64->public_key, key().public_key);
    // minisign names the key by its id in the comment line.
    EXPECT_NE(keys->public_key_text().find(minisign_key_id_text(key().key_id)), std::string::npos);
}

TEST_F(Minisign, BothSignatureFormsVerify) {
    std::string message = "the new launcher build\n";
    for (bool legacy : {false, true}) {
        std::string sig = keys->sign(message, "timestamp:1 file:talvorn-launcher", legacy);
        EXPECT_NE(sig.find("trusted comment: timestamp:1"), std::string::npos);
        auto ok = verify_minisign(key(), bytes_of(message), sig);
        // The streamed text is evaluated only when the check fails, so error() isn't called on a
        // good result.
        EXPECT_TRUE(ok) << (legacy ? "Ed: " : "ED: ") << ok.error();
    }
}

TEST_F(Minisign, RefusesWhatDoesNotHold) {
    std::string message(100000, 'x');
    std::string sig = keys->sign(message, "release 0.18.0");
    std::string legacy_sig = keys->sign(message, "release 0.18.0", true);

    std::string tampered = message;
    tampered[5000] = 'y';
    std::string swapped_comment = sig;
    // Replaces 14 characters with 14 and leaves the contents' signature intact, so only the check
    // of the trusted comment can fail.
    swapped_comment.replace(swapped_comment.find("release 0.18.0"), 14, "release 9.99.9");
    // Searching from size - 2 skips the final newline. Each of the two cuts drops one line, so the
    // first two of the four lines remain and the trusted comment and its signature are gone.
    std::string three_lines = sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1);
    three_lines = three_lines.substr(0, three_lines.rfind('\n', three_lines.size() - 2) + 1);

    struct Case {
        const char* what;
        std::string message;
        std::string signature;
        MinisignKey key;
        const char* error;
    };
    const Case cases[] = {
        {"a changed byte", tampered, sig, key(), "the signature does not match the contents"},
        {"a changed byte, legacy", tampered, legacy_sig, key(),
         "the signature does not match the contents"},
        {"another trusted comment", message, swapped_comment, key(),
         "the trusted comment does not match its signature"},
        {"another key", message, other->sign(message, "c"), key(),
         "it was signed with another key"},
        {"a key with this id but other bytes", message, sig,
         [&] {
             // Keeps the id but takes the other pair's key bytes, so the id comparison passes and
             // the signature check itself has to refuse.
             MinisignKey k = key();
             k.public_key = parse_minisign_key(other->public_key_text())->public_key;
             return k;
         }(),
         "the signature does not match the contents"},
        {"a cut signature file", message, three_lines, key(),
         "the signature is not a minisign signature"},
        {"no signature", message, "", key(), "the signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto result = verify_minisign(c.key, bytes_of(c.message), c.signature);
        ASSERT_FALSE(result) << c.what;
        // Position 0 means the error starts with the expected text; detail may follow.
        EXPECT_EQ(result.error().find(c.error), 0u) << c.what << ": " << result.error();
    }
}

TEST_F(Minisign, KeyTextsThatAreNoKey) {
    const char* cases[] = {
        "",
        "untrusted comment: minisign public key 1\n",
        "untrusted comment: x\nnot base64!\n",
        "untrusted comment: x\nRWQ=\n",
        "untrusted comment: x\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
    };
    for (const char* text : cases)
        EXPECT_FALSE(parse_minisign_key(text)) << text;
    EXPECT_FALSE(parse_minisign_key_base64("not base64"));
    // A good key becomes invalid through one added line, so trailing text isn't ignored.
    EXPECT_FALSE(parse_minisign_key(keys->public_key_text() + "extra line\n"));
}

}  // namespace
}  // namespace talvorn::platform
