/*
 * Checks that an archive holds exactly the members an author signed for one slug and version, and
 * runs game-variant members through a validator. The envelope carries payload, public key and
 * signature as base64; the signature is checked over a fixed header plus the payload before the
 * payload is parsed as a statement. The member hashes are then compared with the statement in both
 * directions. Hashes arrive through a callback, so that work waits until signature, key and
 * identity have passed. The first failure ends the check with its text.
 */
#include "talvorn/hub/author_statement.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "rizu_megalo/validation.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::hub {

namespace {

using bytes::as_text;

// One base64 field of the envelope, trimmed of white space and read strictly.
tl::expected<std::vector<std::uint8_t>, std::string> decode_field(std::string_view field,
                                                                  std::string_view value) {
    auto bytes = base64_decode(text::trim(value));
    if (!bytes) {
        return tl::make_unexpected(
            fmt::format("signature envelope: {} is not valid base64", field));
    }
    return bytes;
}

// The extension of the last component of a member name, by the rules of `check_megalo_member`;
// empty when it has none.
std::string_view extension_of(std::string_view name) {
    // Both slash forms separate components, whatever the platform: "a/b.c\x.mglo" gives "mglo".
    // The dot is searched in the last component alone, so a dotted folder name adds no extension.
    const std::size_t cut = name.find_last_of("/\\");
    const std::string_view component = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (component == "..") return {};
    const std::size_t dot = component.rfind('.');
    // A name whose only dot comes first, such as ".mglo", has no extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    return component.substr(dot + 1);
}

}  // namespace

// Hashes the 32 raw key bytes, not their base64 text, so white space around the envelope field
// does not alter the fingerprint.
std::string fingerprint_key(const PublicKey& key) {
    return sha256_hex(std::span<const std::uint8_t>(key));
}

tl::expected<std::map<std::string, std::string>, std::string> hash_archive_members(
    const std::vector<ArchiveMember>& members) {
    return index_member_hashes(hash_members(members));
}

// Keeps the archive's order and any repeated names; `index_member_hashes` is where a repeat
// becomes an error.
std::vector<MemberHash> hash_members(const std::vector<ArchiveMember>& members) {
    std::vector<MemberHash> hashes;
    hashes.reserve(members.size());
    for (const ArchiveMember& member : members) {
        // The comparison is exact, so "docs/signature.json" is hashed like other members. A
        // statement that lists "signature.json" itself fails later, as that name never reaches the
        // index.
        if (member.name == "signature.json") continue;
        hashes.push_back({member.name, sha256_hex(std::span<const std::uint8_t>(member.content))});
    }
    return hashes;
}

tl::expected<std::map<std::string, std::string>, std::string> index_member_hashes(
    const std::vector<MemberHash>& members) {
    std::map<std::string, std::string> hashes;
    for (const MemberHash& member : members) {
        // Skipped here too, because a list from a caller's own `hashes_of` need not have come
        // through `hash_members`.
        if (member.name == "signature.json") continue;
        auto [at, inserted] = hashes.try_emplace(member.name, member.sha256);
        // A repeat is refused even when both hashes agree. Keeping one entry would let the other
        // copy go uncompared.
        if (!inserted) {
            return tl::make_unexpected(
                fmt::format("duplicate archive member {}", text::escaped_name(member.name)));
        }
    }
    return hashes;
}

tl::expected<VerifiedStatement, std::string> verify_author_signature(
    std::span<const std::uint8_t> envelope_bytes, std::string_view expected_slug,
    std::string_view expected_version, const std::vector<ArchiveMember>& members) {
    // The lambda holds `members` by reference, which is enough because it is called before this
    // function returns.
    return verify_author_signature_hashed(envelope_bytes, expected_slug, expected_version,
                                          [&] { return hash_members(members); });
}

// The key comes from the envelope itself, so success shows that the holder of that key signed
// these members, not who the holder is. The returned fingerprint tells the caller which key it
// was. `hashes_of` is called at most once.
tl::expected<VerifiedStatement, std::string> verify_author_signature_hashed(
    std::span<const std::uint8_t> envelope_bytes, std::string_view expected_slug,
    std::string_view expected_version, const std::function<std::vector<MemberHash>()>& hashes_of) {
    auto envelope = json::read_text<Envelope>(as_text(envelope_bytes));
    if (!envelope) return tl::make_unexpected(std::string("signature envelope does not parse"));
    // Tested before the fields are decoded, so an envelope of another kind is reported as
    // unsupported and not as bad base64.
    if (envelope->schema_version != 1 || envelope->payload_type != statement_payload_type) {
        return tl::make_unexpected(fmt::format("unsupported signature envelope ({} v{})",
                                               envelope->payload_type, envelope->schema_version));
    }

    auto payload = decode_field("payload", envelope->payload);
    if (!payload) return tl::make_unexpected(payload.error());
    auto key_bytes = decode_field("public_key", envelope->public_key);
    if (!key_bytes) return tl::make_unexpected(key_bytes.error());
    if (key_bytes->size() != 32) {
        return tl::make_unexpected(std::string("signature envelope: public_key is not 32 bytes"));
    }
    auto signature_bytes = decode_field("signature", envelope->signature);
    if (!signature_bytes) return tl::make_unexpected(signature_bytes.error());
    if (signature_bytes->size() != 64) {
        return tl::make_unexpected(std::string("signature envelope: signature is not 64 bytes"));
    }

    PublicKey key{};
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    // The verifier repeats this test, but would answer only that the signature does not verify;
    // testing here gives a bad key its own message.
    if (!decodes_to_point(key)) {
        return tl::make_unexpected(
            std::string("signature envelope: public_key is not a valid Ed25519 key"));
    }
    Signature signature{};
    std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());

    // The author signs the header line and the payload exactly as carried; the statement is read
    // from those same bytes, so what is checked is what was signed.
    std::vector<std::uint8_t> signed_bytes(statement_signing_header.begin(),
                                           statement_signing_header.end());
    signed_bytes.insert(signed_bytes.end(), payload->begin(), payload->end());
    if (!verify_ed25519_standard(key, signed_bytes, signature)) {
        return tl::make_unexpected(std::string("signature does not verify"));
    }

    auto statement = json::read_text<Statement>(as_text(*payload));
    if (!statement) return tl::make_unexpected(std::string("signed statement does not parse"));
    if (statement->schema_version != 1) {
        return tl::make_unexpected(
            fmt::format("unsupported statement schema {}", statement->schema_version));
    }
    std::string fingerprint = fingerprint_key(key);
    // Binds the signed text to the key: the same payload signed again with another key would pass
    // the signature check but name the wrong fingerprint.
    if (statement->key_fingerprint != fingerprint) {
        return tl::make_unexpected(
            std::string("statement names a different key than the one that signed it"));
    }
    // Versions are compared as text, so "1.0" does not match "1.0.0".
    if (statement->slug != expected_slug || statement->version != expected_version) {
        return tl::make_unexpected(fmt::format("signature is for {} {}, not {} {}", statement->slug,
                                               statement->version, expected_slug,
                                               expected_version));
    }

    auto hashes = index_member_hashes(hashes_of());
    if (!hashes) return tl::make_unexpected(hashes.error());
    // First direction: each signed name must be present with an equal hash. The hashes are
    // compared as text, so a digest listed in upper-case hex does not match the lower-case one
    // computed here.
    for (const auto& [name, listed] : statement->files) {
        auto member = hashes->find(name);
        if (member == hashes->end()) {
            return tl::make_unexpected(fmt::format("signed member {} is missing from the archive",
                                                   text::escaped_name(name)));
        }
        if (member->second != listed) {
            return tl::make_unexpected(fmt::format("archive member {} does not match its signature",
                                                   text::escaped_name(name)));
        }
    }
    // Second direction, which catches additions: with a and b signed and a, b and c in the
    // archive, the loop above passes and c is refused here. Together the loops make the two sets
    // of names equal.
    for (const auto& [name, hash] : *hashes) {
        if (!statement->files.contains(name)) {
            return tl::make_unexpected(fmt::format(
                "archive member {} is not covered by the signature", text::escaped_name(name)));
        }
    }
    return VerifiedStatement{std::move(*statement), std::move(fingerprint)};
}

// Goes by the name alone and ignores ASCII case: "maps/Slayer.MGLO" counts, while a plain "mglo"
// without a dot does not.
bool is_game_variant(std::string_view name) {
    const std::string_view extension = extension_of(name);
    return extension.size() == 4 && text::ascii_iequals(extension, "mglo");
}

tl::expected<void, std::string> check_megalo_member(std::string_view name,
                                                    std::span<const std::uint8_t> content) {
    // Other members succeed without their content being looked at, so success means either that
    // the name is no game variant or that the validator accepted the bytes.
    if (!is_game_variant(name)) return {};
    auto valid = rizu_megalo::validate_game_variant(content);
    if (!valid) {
        return tl::make_unexpected(fmt::format("Refusing to install: {} is not a safe variant: {}",
                                               text::escaped_name(name),
                                               rizu_megalo::to_string(valid.error())));
    }
    return {};
}

}  // namespace talvorn::hub
