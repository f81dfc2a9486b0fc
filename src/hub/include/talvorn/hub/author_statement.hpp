#pragma once

// The author's signature inside a hub-mod archive, and the screening of the archive's game
// variants.
//
// An archive may carry the member `signature.json`: an envelope around a statement in which the
// mod's author names the mod, its version and every other member of the archive with its
// SHA-256, signed with the author's own Ed25519 key (which travels in the envelope; no key of the
// launcher takes part). The installer hands the envelope, the slug and version it installs and
// the archive's other members to `verify_author_signature`, and refuses the install on any
// failure. Game variants (`.mglo` members) are screened by `check_megalo_member` before any
// installer keeps them.
//
// Pure functions over bytes and text; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/hub/archive_member.hpp"
#include "talvorn/hub/signatures.hpp"

namespace talvorn::hub {

// The one statement kind this launcher reads, and the line that precedes the payload in the
// signed bytes.
inline constexpr std::string_view statement_payload_type = "talvorn-mod-statement-v1";
inline constexpr std::string_view statement_signing_header = "TALVORN-MOD-STATEMENT-V1\n";

// The member `signature.json`. Read strictly: every field required, other keys ignored, a known
// key given twice or a value of the wrong kind makes it unreadable.
struct Envelope {
    // Must be 1.
    std::uint32_t schema_version = 0;
    // Must be `statement_payload_type`.
    std::string payload_type;
    // Strict base64 of the statement's JSON bytes.
    std::string payload;
    // Strict base64 of the author's 32-byte Ed25519 public key.
    std::string public_key;
    // Strict base64 of the 64-byte signature over the header line and the payload bytes.
    std::string signature;

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Who signed, as the statement names it; handed back to the installer, never examined here.
struct Author {
    std::string id;
    std::string username;

    friend bool operator==(const Author&, const Author&) = default;
};

// The signed statement, read from the payload bytes exactly as signed (never serialised again).
struct Statement {
    // Must be 1.
    std::uint32_t schema_version = 0;
    // Must equal the slug and version being installed, byte for byte.
    std::string slug;
    std::string version;
    // Absent or null: none.
    std::optional<Author> author;
    // `fingerprint_key` of the envelope's key.
    std::string key_fingerprint;
    // Not examined.
    std::string signed_at;
    // Every archive member but `signature.json` -> the lower-case hex SHA-256 of its content.
    // Names are case-sensitive and keep the archive's separators; a name given twice keeps its
    // later hash.
    std::map<std::string, std::string> files;

    friend bool operator==(const Statement&, const Statement&) = default;
};

// The result of a verified archive: the statement as read and `fingerprint_key` of the key that
// signed it.
struct VerifiedStatement {
    Statement statement;
    std::string fingerprint;

    friend bool operator==(const VerifiedStatement&, const VerifiedStatement&) = default;
};

// The fingerprint by which the hub knows an author's key: `sha256_hex` of the 32 raw key bytes.
std::string fingerprint_key(const PublicKey& key);

// Name -> `sha256_hex` of the content for every member except one named exactly `signature.json`
// (a member sub/signature.json is hashed like any other), sorted by name in byte order. Error:
// "duplicate archive member {name}" for a name given twice.
tl::expected<std::map<std::string, std::string>, std::string> hash_archive_members(
    const std::vector<ArchiveMember>& members);

// A member's name and `sha256_hex` of its content, for an installer that hashes the members as
// it streams them out of the archive.
struct MemberHash {
    std::string name;
    std::string sha256;

    friend bool operator==(const MemberHash&, const MemberHash&) = default;
};

// The hashes of `hash_archive_members` taken apart from its checks: every member but one named
// exactly `signature.json`, in the given order.
std::vector<MemberHash> hash_members(const std::vector<ArchiveMember>& members);

// The checks of `hash_archive_members` over hashes already taken (a `signature.json` among them
// is passed over), with its text.
tl::expected<std::map<std::string, std::string>, std::string> index_member_hashes(
    const std::vector<MemberHash>& members);

// Verifies an archive's author statement. `envelope` is the content of the member named exactly
// `signature.json`; `members` are all other kept file members, with their names unchanged.
// Checks, stopping at the first failure, with the texts:
//   the envelope reads as an `Envelope`: "signature envelope does not parse";
//   schema 1 and `statement_payload_type`: "unsupported signature envelope ({type} v{schema})";
//   `payload`, `public_key`, `signature`, each trimmed of white space, are strict base64:
//     "signature envelope: {field} is not valid base64"; the key is 32 bytes: "signature
//     envelope: public_key is not 32 bytes"; the signature 64: "signature envelope: signature is
//     not 64 bytes" (each field decoded and sized before the next);
//   the key decodes to a curve point: "signature envelope: public_key is not a valid Ed25519
//     key";
//   the standard Ed25519 check over `statement_signing_header` and the payload bytes (small-order
//     points allowed): "signature does not verify";
//   the payload reads as a `Statement`: "signed statement does not parse";
//   its schema is 1: "unsupported statement schema {schema}";
//   its `key_fingerprint` is the key's: "statement names a different key than the one that
//     signed it";
//   its slug and version are the expected ones: "signature is for {slug} {version}, not
//     {expected slug} {expected version}";
//   `hash_archive_members` succeeds (its text);
//   each listed name in ascending byte order is a member ("signed member {name} is missing from
//     the archive") with the listed hash ("archive member {name} does not match its signature");
//   each member in ascending byte order is listed: "archive member {name} is not covered by the
//     signature".
// So the statement lists exactly the members, `signature.json` never among them, and the first
// mismatch reported is the same on every run.
tl::expected<VerifiedStatement, std::string> verify_author_signature(
    std::span<const std::uint8_t> envelope, std::string_view expected_slug,
    std::string_view expected_version, const std::vector<ArchiveMember>& members);

// As `verify_author_signature`, for members already hashed: `hashes_of` answers their hashes in
// archive order when the checks reach them, so an archive whose envelope fails costs no hashing.
// The checks, their order and their texts are the same.
tl::expected<VerifiedStatement, std::string> verify_author_signature_hashed(
    std::span<const std::uint8_t> envelope, std::string_view expected_slug,
    std::string_view expected_version, const std::function<std::vector<MemberHash>()>& hashes_of);

// Whether `check_megalo_member` reads a member of this name as a game variant (and so needs its
// whole content).
bool is_game_variant(std::string_view name);

// Screens one archive member. A member whose last name component (split at "/" and "\") has the
// four-letter extension mglo in any ASCII case is a game variant and must pass
// `rizu_megalo::validate_game_variant` over its whole content; any other member passes unread.
// A component without a dot, one whose only dot leads (".mglo") and ".." have no extension.
// Error: "Refusing to install: {name} is not a safe variant: {the reader's error text}", with the
// name as `text::escaped_name` shows a name from outside.
tl::expected<void, std::string> check_megalo_member(std::string_view name,
                                                    std::span<const std::uint8_t> content);

}  // namespace talvorn::hub

template <>
struct talvorn::json::Schema<talvorn::hub::Envelope> {
    using T = talvorn::hub::Envelope;
    static constexpr std::string_view name = "Envelope";
    static constexpr auto fields() {
        return std::make_tuple(json::required("schema_version", &T::schema_version),
                               json::required("payload_type", &T::payload_type),
                               json::required("payload", &T::payload),
                               json::required("public_key", &T::public_key),
                               json::required("signature", &T::signature));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::Author> {
    using T = talvorn::hub::Author;
    static constexpr std::string_view name = "Author";
    static constexpr auto fields() {
        return std::make_tuple(json::required("id", &T::id),
                               json::required("username", &T::username));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::Statement> {
    using T = talvorn::hub::Statement;
    static constexpr std::string_view name = "Statement";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("schema_version", &T::schema_version), json::required("slug", &T::slug),
            json::required("version", &T::version), json::optional("author", &T::author),
            json::required("key_fingerprint", &T::key_fingerprint),
            json::required("signed_at", &T::signed_at), json::required("files", &T::files));
    }
};

template <>
struct talvorn::json::Schema<talvorn::hub::VerifiedStatement> {
    using T = talvorn::hub::VerifiedStatement;
    static constexpr std::string_view name = "VerifiedStatement";
    static constexpr auto fields() {
        return std::make_tuple(json::required("statement", &T::statement),
                               json::required("fingerprint", &T::fingerprint));
    }
};
