/*
 * Checks how the published code mod set is fetched, verified and parsed. A test publishes a
 * manifest on a local server that signs it, then hands fetch_signed_code_mod_set the server's
 * address and a public key. Three outcomes are kept apart: a set whose signature matches, a set
 * that parses although its signature does not match, and an error text. The form of the signature
 * is judged before the manifest is parsed, which decides the error when both are bad.
 */
#include "talvorn/hub/code_mod_set.hpp"

#include <gtest/gtest.h>

#include "support/fake_release_server.hpp"
#include "support/temp_env.hpp"

namespace talvorn::hub {
namespace {

using testing::FakeReleaseServer;
using testing::IsolatedEnv;
using testing::text_reply;

// Bare gives only id, file, sha256, size and url, so its row shows the defaults: empty version,
// summary and category, and default false. The keys "extra" and "unknown" must be ignored.
constexpr const char* manifest_text = R"({
  "schema_version": 3, "set_version": "2.1", "extra": [1, 2],
  "mods": [
    {"id": "TALVORNCore", "file": "core.zip", "sha256": "ab", "size": 12,
     "url": "https://example.invalid/core.zip", "version": "1.0.0", "summary": "Core",
     "category": "multiplayer", "default": true, "unknown": null},
    {"id": "Bare", "file": "bare.zip", "sha256": "cd", "size": 0, "url": "u"}
  ]
})";

class CodeModSet : public ::testing::Test {
  protected:
    IsolatedEnv env;
    FakeReleaseServer server;
    // Pairs the server's address with the public half of the key it signs with, so a set fetched
    // through it verifies unless a test changes a reply.
    game::ReleaseServer release() const {
        return {server.root(), server.key().public_key_base64()};
    }
};

TEST_F(CodeModSet, SignedSetIsReadWithItsDefaults) {
    server.publish_code_mods(manifest_text);
    auto set = fetch_signed_code_mod_set(release());
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(set->signature_verified);
    const CodeModsManifest expected{
        3,
        "2.1",
        {{"TALVORNCore", "core.zip", "ab", 12, "https://example.invalid/core.zip", "1.0.0", "Core",
          "multiplayer", true},
         {"Bare", "bare.zip", "cd", 0, "u", "", "", "", false}}};
    EXPECT_EQ(set->manifest, expected);
    // Both documents come from the set's fixed paths, without authorisation.
    const auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/mods/latest/manifest.json");
    EXPECT_EQ(requests[1].path, "/mods/latest/manifest.json.sig");
    for (const auto& request : requests)
        EXPECT_EQ(request.header("Authorization"), std::nullopt);

    // An empty set_version and an empty mods list are both valid. Publishing again also replaces
    // the signature, so the new bytes verify.
    server.publish_code_mods(R"({"schema_version": 1, "set_version": "", "mods": []})");
    set = fetch_signed_code_mod_set(release());
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(set->signature_verified);
    EXPECT_TRUE(set->manifest.mods.empty());
}

TEST_F(CodeModSet, OtherBytesThanTheSignedOnesParseUnverified) {
    // Publishing puts the matching signature in place. Only the manifest's route is replaced
    // afterwards, so that signature meets a text with one more newline.
    server.publish_code_mods(manifest_text);
    // The same document re-indented: a valid manifest, but not the bytes that were signed.
    server.http().route("GET", "/mods/latest/manifest.json",
                        text_reply(200, std::string(manifest_text) + "\n"));
    auto set = fetch_signed_code_mod_set(release());
    ASSERT_TRUE(set) << set.error();
    // A signature that does not match is no error, so callers have to look at this flag
    // themselves.
    EXPECT_FALSE(set->signature_verified);
    EXPECT_EQ(set->manifest.mods.size(), 2u);

    // Signed with another key.
    server.publish_code_mods(manifest_text);
    // Publishing again restored the signed bytes, so only the expected key differs here: the
    // server still signs with its own.
    set = fetch_signed_code_mod_set({server.root(), testing::TestSigningKey().public_key_base64()});
    ASSERT_TRUE(set) << set.error();
    EXPECT_FALSE(set->signature_verified);
}

TEST_F(CodeModSet, Failures) {
    struct Case {
        const char* name;
        std::string manifest;
        // Replaces the signature that publishing made; nullopt keeps the valid one, so that the
        // case reaches the manifest parser.
        std::optional<testing::Reply> signature;
        std::string error_prefix;
    };
    const std::string valid = R"({"schema_version": 1, "set_version": "1", "mods": []})";
    // "AAAA" decodes to three bytes and so fails on its length, while "!!" does not decode at all.
    const Case cases[] = {
        // The status of the signature's reply is not looked at: its page is the signature.
        {"404 page for the signature", valid,
         text_reply(404, "<html><body>Not Found</body></html>", "text/html"),
         "Signature is not valid base64"},
        {"short signature", valid, text_reply(200, "AAAA"), "Signature is not 64 bytes"},
        // The signature is checked before the manifest is parsed.
        {"bad signature over a bad manifest", "not json", text_reply(200, "!!"),
         "Signature is not valid base64"},
        {"not JSON", "not json", std::nullopt, "Bad manifest: "},
        {"no schema_version", R"({"set_version": "1", "mods": []})", std::nullopt,
         "Bad manifest: missing field `schema_version`"},
        {"mods given twice", R"({"schema_version": 1, "set_version": "1", "mods": [], "mods": []})",
         std::nullopt, "Bad manifest: duplicate field `mods`"},
        {"entry without url",
         R"({"schema_version": 1, "set_version": "1", "mods": [{"id": "A", "file": "f", "sha256": "s", "size": 1}]})",
         std::nullopt, "Bad manifest: missing field `url`"},
    };
    for (const auto& c : cases) {
        // The order matters: publishing sets a signature too and would overwrite the one from the
        // case.
        server.publish_code_mods(c.manifest);
        if (c.signature) server.publish_code_mods_signature(*c.signature);
        auto set = fetch_signed_code_mod_set(release());
        ASSERT_FALSE(set) << c.name;
        EXPECT_TRUE(set.error().starts_with(c.error_prefix)) << c.name << ": " << set.error();
    }

    // A release server that cannot be reached: the HTTP client's text.
    auto unreachable =
        fetch_signed_code_mod_set({"http://127.0.0.1:1", server.key().public_key_base64()});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "127.0.0.1:1 refused the connection");
}

}  // namespace
}  // namespace talvorn::hub
