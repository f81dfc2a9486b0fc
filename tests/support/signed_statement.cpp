/*
 * Builds signed test archives in stages: a JSON statement with file hashes, an envelope that signs
 * the statement's text, and a member list with that envelope in front. Nothing is signed until an
 * envelope is asked for, so edits to the public statement before then are covered by the
 * signature. Each envelope call dumps and signs again.
 */
#include "support/signed_statement.hpp"

#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/base64.hpp"

namespace talvorn::testing {

SignedStatementBuilder::SignedStatementBuilder(std::string slug, std::string version)
    : SignedStatementBuilder(std::move(slug), std::move(version),
                             std::make_shared<const TestSigningKey>()) {}

SignedStatementBuilder::SignedStatementBuilder(std::string slug, std::string version,
                                               std::shared_ptr<const TestSigningKey> key)
    : key_(std::move(key)) {
    // Assigned in the body because statement is declared before key_, and fingerprint() needs key_
    // to be set.
    statement = {{"schema_version", 1},
                 {"slug", std::move(slug)},
                 {"version", std::move(version)},
                 {"author", {{"id", "u-1"}, {"username", "author"}}},
                 {"key_fingerprint", fingerprint()},
                 {"signed_at", "2026-01-02T03:04:05Z"},
                 {"files", nlohmann::ordered_json::object()}};
}

SignedStatementBuilder& SignedStatementBuilder::member(std::string name, std::string content) {
    // Hashed before the moves below give up both strings. A repeated name replaces its hash here
    // but still adds a second entry to members.
    statement["files"][name] = sha256_hex(content);
    members.emplace_back(std::move(name), std::move(content));
    return *this;
}

std::string SignedStatementBuilder::fingerprint() const {
    return sha256_hex(key_->public_key());
}

std::string SignedStatementBuilder::signed_bytes(std::string_view payload) {
    return "TALVORN-MOD-STATEMENT-V1\n" + std::string(payload);
}

nlohmann::ordered_json SignedStatementBuilder::envelope_with(
    std::string_view payload, std::span<const std::uint8_t> public_key,
    std::span<const std::uint8_t> signature) {
    return {{"schema_version", 1},
            {"payload_type", "talvorn-mod-statement-v1"},
            {"payload", base64_encode(payload)},
            {"public_key", base64_encode(public_key)},
            {"signature", base64_encode(signature)}};
}

nlohmann::ordered_json SignedStatementBuilder::envelope_for(std::string_view payload) const {
    // The signature covers the header line and the raw payload, not the base64 text that the
    // envelope carries.
    return envelope_with(payload, key_->public_key(), key_->sign(signed_bytes(payload)));
}

nlohmann::ordered_json SignedStatementBuilder::envelope_json() const {
    return envelope_for(statement.dump());
}

std::string SignedStatementBuilder::envelope() const {
    return envelope_json().dump();
}

std::vector<zip::NewMember> SignedStatementBuilder::archive_members() const {
    // Signs the statement as it is now; a member changed directly in members keeps its old hash
    // there.
    const std::string signature = envelope();
    std::vector<zip::NewMember> out;
    out.push_back({"signature.json", {signature.begin(), signature.end()}});
    for (const auto& [name, content] : members) {
        out.push_back({name, {content.begin(), content.end()}});
    }
    return out;
}

}  // namespace talvorn::testing
