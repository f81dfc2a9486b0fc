/*
 * Pins which mod archives pass as signed by their author, and which fault is reported when several
 * are present. A builder makes a signed archive for the mod hud 1.2.0; a table case changes the
 * statement before signing, or the envelope or members afterwards, and verify_author_signature
 * must answer success or one exact error text. Which side of the signing a change falls on decides
 * which check it reaches. The remaining tests cover the returned statement, a key of small order,
 * fingerprints, member hashes and the screening of .mglo members through the rizu_megalo reader.
 */
#include "talvorn/hub/author_statement.hpp"

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "rizu_megalo/validation.hpp"
#include "support/signed_statement.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/encoding/base64.hpp"

namespace talvorn::hub {
namespace {

using testing::SignedStatementBuilder;
using Builder = SignedStatementBuilder;
using testing::TestSigningKey;

// Copies by the view's length, so a NUL inside a std::string is kept, while a bare literal would
// end at its first NUL.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Copies the builder's members in their order, duplicates included. The hashes in
// statement["files"] are separate data, so a case that edits builder.members directly makes the
// archive and the statement disagree.
std::vector<ArchiveMember> members_of(const SignedStatementBuilder& builder) {
    std::vector<ArchiveMember> out;
    for (const auto& [name, content] : builder.members)
        out.push_back({name, bytes_of(content)});
    return out;
}

// What the installer hands over: the envelope's bytes and the other members.
struct Archive {
    // Held as text so that a case can cut or extend it into something that is not JSON; it becomes
    // bytes just before the call.
    std::string envelope;
    std::vector<ArchiveMember> members;
};

Archive signed_archive(const SignedStatementBuilder& builder) {
    return {builder.envelope(), members_of(builder)};
}

// The envelope as signed, with one field replaced.
Archive with_envelope_field(const SignedStatementBuilder& builder, const std::string& field,
                            const nlohmann::ordered_json& value) {
    // The signature is already made at this point and is not renewed. The value may be any JSON
    // value, which lets the schema cases pass -1, 1.5 and 4294967297; the last is 2^32 + 1 and
    // would wrap to the accepted 1 if it were cut to 32 bits.
    auto envelope = builder.envelope_json();
    envelope[field] = value;
    return {envelope.dump(), members_of(builder)};
}

// A mod "hud" 1.2.0 with a container pair and its manifest.
SignedStatementBuilder hud_builder() {
    // The order of the members matters: cases reach them by index, with 0 for Hud.utoc, 1 for
    // Hud.ucas and 2 for talvorn.json.
    SignedStatementBuilder builder("hud", "1.2.0");
    builder.member("content/Hud.utoc", "toc bytes")
        .member("content/Hud.ucas", "cas bytes")
        .member("talvorn.json", R"({"name":"HUD"})");
    return builder;
}

// A base64 text wrapped after every 16 characters, as a PEM body is.
std::string wrapped(const std::string& text) {
    // The last piece gets a line ending too, so 20 characters become 16, CRLF, 4, CRLF. White
    // space at the end of a field is accepted, so it is the inner breaks that make the result
    // invalid.
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 16)
        out += text.substr(i, 16) + "\r\n";
    return out;
}

std::string unpadded(std::string text) {
    // The empty test must come first, since back() on an empty string is undefined. The loop
    // removes one or two pads alike.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// One row of the table. make receives a fresh builder it may change at will, and the builder is
// used again afterwards for the expected fingerprint.
struct Case {
    std::string what;
    // A std::function, so that the plain function signed_archive and lambdas that capture a key
    // both fit.
    std::function<Archive(SignedStatementBuilder&)> make;
    // None: the archive verifies.
    std::optional<std::string> error;
};

// Every check in order, each with the faults that must reach it and no further.
TEST(VerifyAuthorSignature, Table) {
    // The key has the right length of 32 bytes and is encoded as proper base64, so it passes those
    // two checks and fails only when it is read as a point.
    const std::string bad_point_key = base64_encode(std::vector<std::uint8_t>(
        {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));  // y = p: no canonical
                                                                         // encoding of a point
    const TestSigningKey other_key;

    // Some cases capture bad_point_key and other_key by reference, so both have to stay in scope
    // until the loop below has run.
    const std::vector<Case> cases = {
        // Archives that verify.
        {"as built", signed_archive, std::nullopt},
        {"sub/signature.json is an ordinary member",
         [](Builder& b) {
             // The exempt name is compared as a whole path, so this member is hashed like the
             // others. member() also lists it in the statement, without which it would be reported
             // as not covered.
             b.member("sub/signature.json", "nested");
             return signed_archive(b);
         },
         std::nullopt},
        {"a member named signature.json among the members is not hashed",
         [](Builder& b) {
             // Added after the envelope is built and listed nowhere in the statement; under
             // another name it would be reported as not covered.
             auto archive = signed_archive(b);
             archive.members.push_back({"signature.json", bytes_of("anything")});
             return archive;
         },
         std::nullopt},
        {"no author",
         [](Builder& b) {
             // An author may be left out or be null, but one that is given needs its username, as
             // a later case shows.
             b.statement.erase("author");
             return signed_archive(b);
         },
         std::nullopt},
        {"author null",
         [](Builder& b) {
             b.statement["author"] = nullptr;
             return signed_archive(b);
         },
         std::nullopt},
        {"extra keys in the envelope, the statement and the author",
         [](Builder& b) {
             // The nested slug has the wrong type on purpose: only the statement's own top-level
             // slug may be read, and unknown keys are skipped whatever they hold.
             b.statement["comment"] = {{"slug", 5}};
             b.statement["author"]["avatar"] = nullptr;
             auto envelope = b.envelope_json();
             envelope["note"] = "ignored";
             return Archive{envelope.dump(), members_of(b)};
         },
         std::nullopt},
        {"a payload formatted freely is read as signed",
         [](Builder& b) {
             // The signature covers the payload's exact bytes. If the verifier parsed the
             // statement and wrote it out again before checking, the indentation would be lost and
             // the signature would fail.
             const std::string payload = "\n  " + b.statement.dump(4) + "\t\n";
             return Archive{b.envelope_for(payload).dump(), members_of(b)};
         },
         std::nullopt},
        {"fields with white space around them, Unicode white space too",
         [](Builder& b) {
             // White space is trimmed at both ends before the strict decoding, including U+3000
             // and U+00A0. Inside the text it is still an error, as the cases with broken lines
             // show.
             auto envelope = b.envelope_json();
             envelope["payload"] = " \n" + envelope["payload"].get<std::string>() + "\r\n";
             envelope["public_key"] = "\u3000" + envelope["public_key"].get<std::string>();
             envelope["signature"] = envelope["signature"].get<std::string>() + "\u00a0";
             return Archive{envelope.dump(), members_of(b)};
         },
         std::nullopt},
        {"a name listed twice keeps its later hash",
         [](Builder& b) {
             // A JSON object cannot hold a name twice, so the signed text itself is edited:
             // replacing zero characters inserts an entry of 64 zeros ahead of the true one. The
             // true hash comes second and wins. In the envelope, by contrast, a repeated key is
             // refused.
             std::string payload = b.statement.dump();
             const std::string good = "\"talvorn.json\":\"" + sha256_hex(R"({"name":"HUD"})");
             payload.replace(payload.find(good), 0,
                             "\"talvorn.json\":\"" + std::string(64, '0') + "\",");
             return Archive{b.envelope_for(payload).dump(), members_of(b)};
         },
         std::nullopt},
        {"an empty list for an archive with no other member",
         [](Builder& b) {
             // Both sides have to be emptied: a name left in the statement would be missing from
             // the archive, and a member left over would not be covered.
             b.members.clear();
             b.statement["files"] = nlohmann::ordered_json::object();
             return signed_archive(b);
         },
         std::nullopt},

        // The envelope.
        {"envelope not JSON",
         [](Builder& b) {
             return Archive{"{", members_of(b)};
         },
         "signature envelope does not parse"},
        {"envelope with trailing text",
         [](Builder& b) {
             // The envelope has to be a single JSON value to its end; a valid object followed by
             // more text does not count.
             return Archive{b.envelope() + " x", members_of(b)};
         },
         "signature envelope does not parse"},
        {"envelope missing its signature",
         [](Builder& b) {
             auto envelope = b.envelope_json();
             envelope.erase("signature");
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope does not parse"},
        {"envelope naming a key twice",
         [](Builder& b) {
             // Position 1 is just behind the opening brace. The repeated key carries the same
             // value as the original, so it is the repetition that is refused and not a conflict.
             std::string text = b.envelope();
             text.insert(1, R"("payload_type":"talvorn-mod-statement-v1",)");
             return Archive{text, members_of(b)};
         },
         "signature envelope does not parse"},
        {"negative schema", [](Builder& b) { return with_envelope_field(b, "schema_version", -1); },
         "signature envelope does not parse"},
        {"fractional schema",
         [](Builder& b) { return with_envelope_field(b, "schema_version", 1.5); },
         "signature envelope does not parse"},
        {"schema past 32 bits",
         [](Builder& b) { return with_envelope_field(b, "schema_version", 4294967297ull); },
         "signature envelope does not parse"},
        {"envelope schema 2",
         [](Builder& b) { return with_envelope_field(b, "schema_version", 2); },
         "unsupported signature envelope (talvorn-mod-statement-v1 v2)"},
        {"other payload type",
         [](Builder& b) {
             // The type and the schema version share one error, which quotes both as received.
             return with_envelope_field(b, "payload_type", "talvorn-mod-statement-v2");
         },
         "unsupported signature envelope (talvorn-mod-statement-v2 v1)"},

        // Strict base64, each field in turn, with its size.
        {"payload without padding",
         [](Builder& b) {
             // A payload length that is no multiple of three, so its base64 is padded.
             while (b.statement.dump().size() % 3 == 0) {
                 // Runs before the envelope is built, so the longer text is what gets signed. One
                 // added byte is enough: a size of 300 becomes 301, whose base64 ends in two pads.
                 b.statement["signed_at"] = b.statement["signed_at"].get<std::string>() + "x";
             }
             auto envelope = b.envelope_json();
             envelope["payload"] = unpadded(envelope["payload"]);
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: payload is not valid base64"},
        {"payload broken over lines",
         [](Builder& b) {
             auto envelope = b.envelope_json();
             envelope["payload"] = wrapped(envelope["payload"]);
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: payload is not valid base64"},
        {"URL-safe letters in the key",
         [](Builder& b) {
             // The text has 44 characters, whole groups of four, so only the two letters are at
             // fault. A decoder that took them would get 33 bytes and report the size instead.
             return with_envelope_field(b, "public_key", "-_" + std::string(42, 'A'));
         },
         "signature envelope: public_key is not valid base64"},
        {"key without padding",
         [](Builder& b) {
             auto envelope = b.envelope_json();
             // 32 bytes encode to 43 letters and one pad, so there is a pad to lose.
             envelope["public_key"] = unpadded(envelope["public_key"]);
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: public_key is not valid base64"},
        {"key of 31 bytes, even with a broken signature",
         [](Builder& b) {
             auto envelope = b.envelope_json();
             // The key is decoded and measured before the signature is looked at, so the
             // undecodable "!" goes unreported.
             envelope["public_key"] = base64_encode(std::vector<std::uint8_t>(31, 1));
             envelope["signature"] = "!";
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: public_key is not 32 bytes"},
        {"signature broken over lines",
         [](Builder& b) {
             auto envelope = b.envelope_json();
             envelope["signature"] = wrapped(envelope["signature"]);
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: signature is not valid base64"},
        {"signature with unused bits set",
         [](Builder& b) {
             auto envelope = b.envelope_json();
             // 64 bytes end in "x==": the letter before the padding carries 4 unused bits,
             // always zero (A, Q, g or w); the next letter sets the lowest of them.
             std::string text = envelope["signature"];
             // The text has 88 characters, 86 letters and two pads, so size() - 3 is index 85, the
             // last letter. A becomes B, for example; a lax decoder would still produce the same
             // 64 bytes and let a second spelling of one signature pass.
             text[text.size() - 3] = static_cast<char>(text[text.size() - 3] + 1);
             envelope["signature"] = text;
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: signature is not valid base64"},
        {"signature of 63 bytes",
         [](Builder& b) {
             // 63 bytes encode to 84 letters without padding, which is valid base64, so only the
             // size check can object.
             return with_envelope_field(b, "signature",
                                        base64_encode(std::vector<std::uint8_t>(63, 1)));
         },
         "signature envelope: signature is not 64 bytes"},
        {"key not a curve point",
         [&](Builder& b) { return with_envelope_field(b, "public_key", bad_point_key); },
         "signature envelope: public_key is not a valid Ed25519 key"},

        // The signature.
        {"payload changed after signing",
         [](Builder& b) {
             // The envelope has to be taken before the statement changes. The other way round, the
             // new text would be signed and the archive would fail nowhere.
             auto envelope = b.envelope_json();
             b.statement["signed_at"] = "later";
             envelope["payload"] = base64_encode(b.statement.dump());
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature does not verify"},
        {"signed by another key than the envelope's",
         [&](Builder& b) {
             // The statement still names the key in the envelope, so the fingerprint would match;
             // only the signature, made by the other key, is wrong.
             const std::string payload = b.statement.dump();
             return Archive{SignedStatementBuilder::envelope_with(
                                payload, b.key().public_key(),
                                other_key.sign(SignedStatementBuilder::signed_bytes(payload)))
                                .dump(),
                            members_of(b)};
         },
         "signature does not verify"},
        {"signed without the header line",
         [](Builder& b) {
             // Signs the bare payload, where signed_bytes would put the header line in front. A
             // signature made over the same JSON without that line must not count.
             const std::string payload = b.statement.dump();
             return Archive{SignedStatementBuilder::envelope_with(payload, b.key().public_key(),
                                                                  b.key().sign(payload))
                                .dump(),
                            members_of(b)};
         },
         "signature does not verify"},

        // The statement.
        {"signed payload not JSON",
         [](Builder& b) {
             // envelope_for signs whatever text it is given, so the signature holds and the parser
             // is the first to object.
             return Archive{b.envelope_for("not json").dump(), members_of(b)};
         },
         "signed statement does not parse"},
        {"statement without key_fingerprint",
         [](Builder& b) {
             b.statement.erase("key_fingerprint");
             return signed_archive(b);
         },
         "signed statement does not parse"},
        {"author without username",
         [](Builder& b) {
             b.statement["author"].erase("username");
             return signed_archive(b);
         },
         "signed statement does not parse"},
        {"a hash that is not text",
         [](Builder& b) {
             // One entry of the wrong type makes the whole statement unreadable; it is not treated
             // as a hash that fails to match.
             b.statement["files"]["talvorn.json"] = 7;
             return signed_archive(b);
         },
         "signed statement does not parse"},
        {"statement schema 2",
         [](Builder& b) {
             b.statement["schema_version"] = 2;
             return signed_archive(b);
         },
         "unsupported statement schema 2"},
        {"fingerprint of another key",
         [&](Builder& b) {
             // The archive is still signed by the builder's key, so the signature holds and only
             // the statement's claim about the key is false.
             b.statement["key_fingerprint"] = sha256_hex(other_key.public_key());
             return signed_archive(b);
         },
         "statement names a different key than the one that signed it"},
        {"fingerprint in upper-case hex",
         [](Builder& b) {
             // Fingerprints are compared as text, and the expected form is lower-case hex, so the
             // same digest in capitals counts as another key.
             std::string upper = b.fingerprint();
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(c));
             b.statement["key_fingerprint"] = upper;
             return signed_archive(b);
         },
         "statement names a different key than the one that signed it"},
        {"another slug",
         [](Builder& b) {
             // The slug is compared with its case: Hud is not hud.
             b.statement["slug"] = "Hud";
             return signed_archive(b);
         },
         "signature is for Hud 1.2.0, not hud 1.2.0"},
        {"another version",
         [](Builder& b) {
             // Versions are compared as text and not by number, so 1.2 does not stand for 1.2.0.
             b.statement["version"] = "1.2";
             return signed_archive(b);
         },
         "signature is for hud 1.2, not hud 1.2.0"},
        {"a duplicate member is reported only after the slug",
         [](Builder& b) {
             // Two faults at once: the member list is examined after the statement's identity, so
             // the repeated talvorn.json stays unmentioned.
             b.statement["slug"] = "other";
             b.members.emplace_back("talvorn.json", "again");
             return signed_archive(b);
         },
         "signature is for other 1.2.0, not hud 1.2.0"},

        // The members.
        {"a member given twice",
         [](Builder& b) {
             // The second copy has the same bytes and would match the listed hash, so it is the
             // repeated name alone that is refused.
             b.members.emplace_back("content/Hud.ucas", "cas bytes");
             return signed_archive(b);
         },
         "duplicate archive member content/Hud.ucas"},
        {"signature.json listed",
         [](Builder& b) {
             // signature.json is left out when members are hashed, so an entry for it finds no
             // counterpart, whatever hash it gives.
             b.statement["files"]["signature.json"] = sha256_hex(std::string("x"));
             return signed_archive(b);
         },
         "signed member signature.json is missing from the archive"},
        {"a member whose name differs only in case",
         [](Builder& b) {
             // The rename causes two faults, a listed name without a member and a member that is
             // not listed. The listed names are examined first, so the original name is reported.
             b.members[0].first = "content/hud.utoc";
             return signed_archive(b);
         },
         "signed member content/Hud.utoc is missing from the archive"},
        {"a member named with the other separator",
         [](Builder& b) {
             // Separators are not normalised: a backslash makes a different name, even though some
             // systems would unpack both to the same place.
             b.members[1].first = "content\\Hud.ucas";
             return signed_archive(b);
         },
         "signed member content/Hud.ucas is missing from the archive"},
        {"upper-case hex",
         [](Builder& b) {
             // Hashes are compared as text like the fingerprint, so the right digest in capitals
             // is still a mismatch.
             std::string upper = sha256_hex(std::string("cas bytes"));
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(c));
             b.statement["files"]["content/Hud.ucas"] = upper;
             return signed_archive(b);
         },
         "archive member content/Hud.ucas does not match its signature"},
        {"a member changed after signing",
         [](Builder& b) {
             // Index 2 is talvorn.json. Its listed hash was recorded when the builder was set up
             // and still belongs to the old content.
             b.members[2].second = R"({"name":"HUD2"})";
             return signed_archive(b);
         },
         "archive member talvorn.json does not match its signature"},
        {"listed names are examined in byte order: a missing z after a changed a",
         [](Builder& b) {
             // content/Hud.ucas sorts before zz/late.bin. Missing and changed members are found in
             // one pass over the listed names, so the changed one is reported even though another
             // is absent.
             b.statement["files"]["zz/late.bin"] = sha256_hex(std::string("late"));
             b.members[1].second = "changed";  // content/Hud.ucas
             return signed_archive(b);
         },
         "archive member content/Hud.ucas does not match its signature"},
        {"an unlisted member",
         [](Builder& b) {
             b.members.emplace_back("content/Extra.pak", "extra");
             return signed_archive(b);
         },
         "archive member content/Extra.pak is not covered by the signature"},
        {"listed names come before unlisted members",
         [](Builder& b) {
             // a/first.bin would come first if listed names and members were merged into one
             // order. The error about z/gone.bin shows that the unlisted members wait until the
             // listed names are done.
             b.members.emplace_back("a/first.bin", "first");
             b.statement["files"]["z/gone.bin"] = sha256_hex(std::string("gone"));
             return signed_archive(b);
         },
         "signed member z/gone.bin is missing from the archive"},
        {"names from the archive are quoted with their control bytes escaped",
         [](Builder& b) {
             // The length 16 is needed because the literal contains a NUL: 9 characters up to x,
             // the NUL, y, the line feed and 4 for .pak. Without it the name would end at
             // content/x.
             b.members.emplace_back(std::string("content/x\0y\n.pak", 16), "extra");
             return signed_archive(b);
         },
         "archive member content/x\\x00y\\x0a.pak is not covered by the signature"},
        {"a listed name is quoted the same way",
         [](Builder& b) {
             // 0x1b is the escape character that starts terminal control sequences, so a message
             // must show it as text and not pass it on.
             b.statement["files"]["a\x1b[2J"] = sha256_hex(std::string("gone"));
             return signed_archive(b);
         },
         "signed member a\\x1b[2J is missing from the archive"},
        {"unlisted members in byte order",
         [](Builder& b) {
             // B is 0x42 and b is 0x62, so B.bin is reported first although it was added last.
             b.members.emplace_back("b.bin", "b");
             b.members.emplace_back("B.bin", "B");
             return signed_archive(b);
         },
         "archive member B.bin is not covered by the signature"},

        // Two faults at once: the earlier check is the one reported.
        {"an envelope of schema 2 with a broken payload",
         [](Builder& b) {
             // The schema decides how the rest is to be read, so it is checked before any field is
             // decoded.
             auto envelope = b.envelope_json();
             envelope["schema_version"] = 2;
             envelope["payload"] = "!";
             return Archive{envelope.dump(), members_of(b)};
         },
         "unsupported signature envelope (talvorn-mod-statement-v1 v2)"},
        {"a broken payload with a broken key",
         [](Builder& b) {
             auto envelope = b.envelope_json();
             envelope["payload"] = "!";
             envelope["public_key"] = "!";
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: payload is not valid base64"},
        {"a short signature with a key that is no curve point",
         [&](Builder& b) {
             // The three fields are decoded and measured before the key is tried as a curve point,
             // so the short signature is reported first.
             auto envelope = b.envelope_json();
             envelope["public_key"] = bad_point_key;
             envelope["signature"] = base64_encode(std::vector<std::uint8_t>(63, 1));
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature envelope: signature is not 64 bytes"},
        {"an unsigned payload that is not JSON",
         [](Builder& b) {
             // The payload is replaced without signing it again. It is parsed only once its
             // signature holds, so the parse error must not appear here.
             auto envelope = b.envelope_json();
             envelope["payload"] = base64_encode(std::string("not json"));
             return Archive{envelope.dump(), members_of(b)};
         },
         "signature does not verify"},
        {"statement schema 2 naming another key and mod",
         [&](Builder& b) {
             // Three faults in the order of their checks: schema, then key, then slug. The next
             // case drops the first, and the key is reported.
             b.statement["schema_version"] = 2;
             b.statement["key_fingerprint"] = sha256_hex(other_key.public_key());
             b.statement["slug"] = "other";
             return signed_archive(b);
         },
         "unsupported statement schema 2"},
        {"another key and another mod",
         [&](Builder& b) {
             b.statement["key_fingerprint"] = sha256_hex(other_key.public_key());
             b.statement["slug"] = "other";
             return signed_archive(b);
         },
         "statement names a different key than the one that signed it"},
    };

    for (const Case& c : cases) {
        // A new builder for each case, since make may change its members and statement and nothing
        // of that may reach the next case.
        SignedStatementBuilder builder = hud_builder();
        const Archive archive = c.make(builder);
        auto result =
            verify_author_signature(bytes_of(archive.envelope), "hud", "1.2.0", archive.members);
        if (c.error) {
            // A failed ASSERT leaves the test function, so the rows after the first wrong verdict
            // are not run; a wrong text alone lets the loop go on.
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(result) << c.what << ": " << result.error();
            // The answered fingerprint has to be that of the key which signed, and a case's change
            // to the statement does not alter it.
            EXPECT_EQ(result->fingerprint, builder.fingerprint()) << c.what;
            EXPECT_EQ(result->statement.slug, "hud") << c.what;
        }
    }
}

TEST(VerifyAuthorSignature, AnswersTheStatementAsSignedAndTheKeysFingerprint) {
    SignedStatementBuilder builder = hud_builder();
    auto result =
        verify_author_signature(bytes_of(builder.envelope()), "hud", "1.2.0", members_of(builder));
    ASSERT_TRUE(result) << result.error();
    // The values are given in the order of the struct's fields. The author and the signing time
    // are the builder's defaults, so changing those means changing them here too.
    Statement expected{1,
                       "hud",
                       "1.2.0",
                       Author{"u-1", "author"},
                       builder.fingerprint(),
                       "2026-01-02T03:04:05Z",
                       {{"content/Hud.ucas", sha256_hex(std::string("cas bytes"))},
                        {"content/Hud.utoc", sha256_hex(std::string("toc bytes"))},
                        {"talvorn.json", sha256_hex(std::string(R"({"name":"HUD"})"))}}};
    // The fingerprint appears twice: once as the statement claims it and once as the result's own
    // field. They agree in a verified statement, because a difference is an error.
    EXPECT_EQ(*result, (VerifiedStatement{expected, builder.fingerprint()}));

    // The next call to envelope() signs the shortened statement anew, so leaving out the author
    // does not break the signature.
    builder.statement.erase("author");
    result =
        verify_author_signature(bytes_of(builder.envelope()), "hud", "1.2.0", members_of(builder));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->statement.author, std::nullopt);
}

// The statement check is the standard form: a key of small order signs validly when the
// encodings match. With the neutral element as key, [S]B - [k]A = [S]B, so S = 0 with R the
// neutral element verifies any payload.
TEST(VerifyAuthorSignature, AcceptsASmallOrderKey) {
    // A point is encoded by its y coordinate, lowest byte first. The neutral element is (0, 1),
    // hence a 1 followed by 31 zeros.
    std::vector<std::uint8_t> neutral(32, 0);
    neutral[0] = 1;
    // The first 32 bytes are R, with the same encoding as the key, and the last 32 are S, left at
    // zero.
    std::vector<std::uint8_t> signature(64, 0);
    signature[0] = 1;

    SignedStatementBuilder builder("hud", "1.2.0");
    builder.member("talvorn.json", "{}");
    // Without this the signature would hold but the fingerprint check would refuse the statement,
    // which by default names the builder's key.
    builder.statement["key_fingerprint"] = sha256_hex(neutral);
    // envelope_with takes the key and the signature as given, so no private key is involved.
    const auto envelope =
        SignedStatementBuilder::envelope_with(builder.statement.dump(), neutral, signature);
    auto result =
        verify_author_signature(bytes_of(envelope.dump()), "hud", "1.2.0", members_of(builder));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->fingerprint, sha256_hex(neutral));
}

// The expected digest is a literal and not a call to sha256_hex, so a fault shared by both
// functions would still show.
TEST(FingerprintKey, IsTheHexSha256OfTheKeyBytes) {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    // SHA-256 of the bytes 0x00..0x1f.
    EXPECT_EQ(fingerprint_key(key),
              "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
}

TEST(HashArchiveMembers, HashesAllButSignatureJsonSortedByName) {
    // The input is out of order and holds signature.json twice, once at the top and once in a
    // folder, where only the first is exempt.
    const std::vector<ArchiveMember> members = {{"b.txt", bytes_of("b")},
                                                {"signature.json", bytes_of("{}")},
                                                {"A.txt", bytes_of("")},
                                                {"sub/signature.json", bytes_of("s")}};
    auto hashes = hash_archive_members(members);
    ASSERT_TRUE(hashes) << hashes.error();
    const std::map<std::string, std::string> expected = {
        {"A.txt", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"b.txt", sha256_hex(std::string("b"))},
        {"sub/signature.json", sha256_hex(std::string("s"))}};
    EXPECT_EQ(*hashes, expected);

    // Equal content does not excuse a repeated name, since a map could keep only one of the two.
    auto twice = hash_archive_members({{"a", bytes_of("1")}, {"a", bytes_of("1")}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate archive member a");
}

// Reads a file from the corpus folder whose path the TALVORN_MEGALO_CORPUS macro supplies. It
// throws if the file cannot be opened, because empty bytes would be refused as a variant and could
// pass for an expected refusal.
std::vector<std::uint8_t> corpus_file(const std::string& name) {
    const std::string path = std::string(TALVORN_MEGALO_CORPUS) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CheckMegaloMember, ScreensMembersWithTheMgloExtension) {
    const auto good = corpus_file("rich.mglo");
    const auto refused = corpus_file("refused_action.mglo");
    // These two checks ask the reader directly. If it did not accept one file and refuse the
    // other, the results below would say nothing about the screening of names.
    ASSERT_TRUE(rizu_megalo::validate_game_variant(good));
    auto reader_error = rizu_megalo::validate_game_variant(refused);
    ASSERT_FALSE(reader_error);
    // Taken from the reader, so a new wording there does not break the messages expected below.
    const std::string reason = rizu_megalo::to_string(reader_error.error());

    // Each name once with a refused variant: screened names are refused, others pass unread.
    const std::vector<std::pair<std::string, bool>> names = {
        {"maps/x.mglo", true},    {"maps/FOO.MGLO", true}, {"MgLo.mGlO", true},
        {"maps\\win.mglo", true}, {"a.b.mglo", true},      {"..mglo", true},
        {"maps/.mglo", false},    {".mglo", false},        {"maps/x.mglo.bak", false},
        {"maps/x.mglox", false},  {"maps/x.mgl", false},   {"maps/mglo", false},
        {"maps/..", false},       {"x.mglo/", false},      {"x.mglo\\y", false},
    };
    // Only the part after the last slash or backslash counts. It is screened if its extension is
    // mglo in any case and something stands before that dot: ..mglo has a stem of one dot, while
    // .mglo has none. In x.mglo\y the last part is y, so it passes.
    for (const auto& [name, screened] : names) {
        auto result = check_megalo_member(name, refused);
        if (screened) {
            ASSERT_FALSE(result) << name;
            EXPECT_EQ(result.error(),
                      "Refusing to install: " + name + " is not a safe variant: " + reason);
        } else {
            EXPECT_TRUE(result) << name;
        }
    }
    // A name from outside with a NUL or a control character shows them as escapes.
    auto raw = check_megalo_member(std::string("v/a\0b\n.mglo", 11), refused);
    // The length 11 counts the NUL: 3 for v/a, the NUL, b, the line feed and 5 for .mglo. The
    // extension stands behind the NUL and is still found, so the name is not cut there.
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(),
              "Refusing to install: v/a\\x00b\\x0a.mglo is not a safe variant: " + reason);

    // Variants the reader accepts pass; any other content under the extension is refused.
    for (const char* file : {"minimal_106.mglo", "minimal_107.mglo", "texts.mglo", "rich.mglo",
                             "filters_and_widgets.mglo"}) {
        auto result = check_megalo_member(std::string("variants/") + file, corpus_file(file));
        EXPECT_TRUE(result) << file << ": " << result.error();
    }
    // Starts with the bytes of an accepted variant and is padded with zeros to one byte past the
    // limit.
    std::vector<std::uint8_t> oversized = good;
    oversized.resize(rizu_megalo::variant_byte_limit + 1, 0);
    for (const auto& content :
         {std::vector<std::uint8_t>{}, bytes_of("not a variant"), oversized}) {
        auto result = check_megalo_member("v.mglo", content);
        ASSERT_FALSE(result);
        // The reason depends on the content, so only the fixed beginning is compared; the size
        // check after it makes sure that some reason follows.
        EXPECT_TRUE(
            result.error().starts_with("Refusing to install: v.mglo is not a safe variant: "))
            << result.error();
        EXPECT_GT(result.error().size(),
                  std::string_view("Refusing to install: v.mglo is not a safe variant: ").size());
    }
}

}  // namespace
}  // namespace talvorn::hub
