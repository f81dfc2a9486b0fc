/*
 * Serves manifests, detached signatures and zip archives over a fake HTTP server, signing with an
 * Ed25519 key pair generated for each server object. Publishing a manifest signs its exact bytes
 * and adds routes for both texts; publishing again adds newer routes, which take over from the
 * earlier ones. Request counts are found by filtering the HTTP server's record by path, so they
 * carry on across publications.
 */
#include "support/fake_release_server.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "talvorn/encoding/base64.hpp"

namespace talvorn::testing {

struct TestSigningKey::Impl {
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_free accepts null, so this also works when key generation failed and the
    // constructor threw.
    ~Impl() { EVP_PKEY_free(key); }
};

TestSigningKey::TestSigningKey() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (impl_->key == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

// Defined here because unique_ptr needs the complete Impl type to delete it.
TestSigningKey::~TestSigningKey() = default;

std::vector<std::uint8_t> TestSigningKey::public_key() const {
    std::vector<std::uint8_t> bytes(32);
    // Passed in as the buffer's capacity and overwritten with the number of bytes written, which
    // is then checked.
    std::size_t length = bytes.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key, bytes.data(), &length) != 1 || length != 32) {
        throw std::runtime_error("Ed25519 public key export failed");
    }
    return bytes;
}

std::string TestSigningKey::public_key_base64() const {
    return base64_encode(public_key());
}

std::vector<std::uint8_t> TestSigningKey::sign(std::string_view message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument must be null and the message is signed
    // in one call. The chain stops at the first failure, so a null context is never used.
    bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, impl_->key) == 1 &&
              EVP_DigestSign(md, signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1 &&
              length == 64;
    // Freed before the throw so that a failure does not leak the context; null is accepted.
    EVP_MD_CTX_free(md);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

std::string TestSigningKey::sign_base64(std::string_view message) const {
    return base64_encode(sign(message));
}

FakeReleaseServer::FakeReleaseServer() = default;

std::string FakeReleaseServer::root() const {
    std::string url = http_.url("/");
    // Drops the trailing "/", so that paths beginning with "/" can be appended.
    url.pop_back();
    return url;
}

void FakeReleaseServer::publish(std::string manifest, std::vector<std::uint8_t> archive) {
    publish_manifest(std::move(manifest));
    publish_archive(std::move(archive));
}

void FakeReleaseServer::publish_manifest(std::string manifest) {
    // The signature must be made before the manifest is moved into its route below. It covers the
    // manifest alone; the newline belongs to the signature's text.
    publish_signature(text_reply(200, key_.sign_base64(manifest) + "\n"));
    http_.route("GET", "/runtime/latest/manifest.json",
                text_reply(200, std::move(manifest), "application/json"));
}

void FakeReleaseServer::publish_signature(Reply reply) {
    http_.route("GET", "/runtime/latest/manifest.json.sig", std::move(reply));
}

void FakeReleaseServer::publish_archive(std::vector<std::uint8_t> archive, BodyFraming framing) {
    Reply reply;
    reply.content_type = "application/zip";
    // The string serves as a byte container, so zero bytes in the archive are kept.
    reply.body.assign(archive.begin(), archive.end());
    reply.framing = framing;
    http_.route("GET", "/runtime/latest/runtime.zip", std::move(reply));
}

namespace {

std::size_t count_requests(const FakeHttpServer& http, const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : http.requests()) {
        // The recorded path excludes the query, and the method is not compared, so HEAD requests
        // and requests with a query count as well.
        if (request.path == path) ++count;
    }
    return count;
}

}  // namespace

std::size_t FakeReleaseServer::requests_for(std::string_view name) const {
    return count_requests(http_, "/runtime/latest/" + std::string(name));
}

void FakeReleaseServer::publish_code_mods(std::string manifest) {
    // As with the runtime manifest, signing comes before the move.
    publish_code_mods_signature(text_reply(200, key_.sign_base64(manifest) + "\n"));
    http_.route("GET", "/mods/latest/manifest.json",
                text_reply(200, std::move(manifest), "application/json"));
}

void FakeReleaseServer::publish_code_mods_signature(Reply reply) {
    http_.route("GET", "/mods/latest/manifest.json.sig", std::move(reply));
}

std::string FakeReleaseServer::publish_code_mod_archive(std::string_view name,
                                                        std::vector<std::uint8_t> archive) {
    const std::string path = "/mods/archives/" + std::string(name);
    Reply reply;
    reply.content_type = "application/zip";
    reply.body.assign(archive.begin(), archive.end());
    // The name is used as a route pattern here and as literal text in the returned address, so a
    // "*" in it would match other names too.
    http_.route("GET", path, std::move(reply));
    return http_.url(path);
}

std::size_t FakeReleaseServer::code_mod_archive_requests(std::string_view name) const {
    return count_requests(http_, "/mods/archives/" + std::string(name));
}

}  // namespace talvorn::testing
