#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_release_server.hpp"
#include "talvorn/common/zip_archive.hpp"

namespace talvorn::testing {

// Builds what an author-signed hub-mod archive carries: the archive's members, the statement
// that lists them with their SHA-256, and the envelope `signature.json` around it, signed with a
// fresh key of the builder's own. Tests change the statement, the members or the envelope's
// fields between the steps to make each fault:
//
//   SignedStatementBuilder b("hud", "1.2.0");
//   b.member("content/Hud.utoc", "toc").member("talvorn.json", "{}");
//   b.statement.erase("author");           // a statement without an author
//   auto envelope = b.envelope_json();      // signs the statement as it stands
//   envelope["schema_version"] = 2;         // an envelope of another schema
//   std::string bytes = envelope.dump();
//
// `archive_members()` gives signature.json and the members for zip::write_archive. Builders
// made with one shared key stand for one author signing several releases. Copies share the key.
class SignedStatementBuilder {
  public:
    SignedStatementBuilder(std::string slug, std::string version);
    SignedStatementBuilder(std::string slug, std::string version,
                           std::shared_ptr<const TestSigningKey> key);

    // Adds an archive member and lists it in the statement's `files` with its SHA-256.
    SignedStatementBuilder& member(std::string name, std::string content);

    // The statement: schema_version 1, slug, version, author {"id": "u-1", "username":
    // "author"}, key_fingerprint of key(), signed_at, files (in the order added). Signed as
    // dumped, compactly, when an envelope is made.
    nlohmann::ordered_json statement;
    // The archive's members other than signature.json, in the order added: name, content.
    std::vector<std::pair<std::string, std::string>> members;

    const TestSigningKey& key() const { return *key_; }
    std::shared_ptr<const TestSigningKey> shared_key() const { return key_; }
    // The lower-case hex SHA-256 of key()'s 32 bytes.
    std::string fingerprint() const;

    // The envelope around any payload text, signed by key() over the statement header line and
    // the payload: schema_version 1, payload_type, and the payload, key and signature in
    // padded base64.
    nlohmann::ordered_json envelope_for(std::string_view payload) const;
    // The envelope around the statement as it stands, and that envelope's text.
    nlohmann::ordered_json envelope_json() const;
    std::string envelope() const;

    // The envelope with a key and signature of the caller's (a key TestSigningKey cannot make).
    static nlohmann::ordered_json envelope_with(std::string_view payload,
                                                std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t> signature);
    // The bytes the author signs: "TALVORN-MOD-STATEMENT-V1", a line feed, the payload.
    static std::string signed_bytes(std::string_view payload);

    // signature.json with envelope() first, then the members, for zip::write_archive.
    std::vector<zip::NewMember> archive_members() const;

  private:
    std::shared_ptr<const TestSigningKey> key_;
};

}  // namespace talvorn::testing
