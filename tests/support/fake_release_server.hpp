#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace talvorn::testing {

// An Ed25519 key pair made afresh with OpenSSL, standing in for the maker's release key.
class TestSigningKey {
  public:
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // The 32 public-key bytes, and their base64 (the form of the release-key build setting).
    std::vector<std::uint8_t> public_key() const;
    std::string public_key_base64() const;
    // The 64-byte signature of the bytes, and its base64.
    std::vector<std::uint8_t> sign(std::string_view message) const;
    std::string sign_base64(std::string_view message) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback release server that serves one runtime release under "/runtime/latest":
// `manifest.json`, its detached signature `manifest.json.sig` (made with its own key unless a
// test replaces it) and `runtime.zip`; and the signed code-mod set under "/mods/latest" with its
// archives under "/mods/archives". Tests replace single resources through `http().route`, whose
// latest matching route answers.
class FakeReleaseServer {
  public:
    FakeReleaseServer();

    // The release root to hand to the code under test (no trailing "/").
    std::string root() const;
    const TestSigningKey& key() const { return key_; }
    FakeHttpServer& http() { return http_; }

    // Serves the manifest bytes with a fresh signature over them, and the archive.
    void publish(std::string manifest, std::vector<std::uint8_t> archive);
    void publish_manifest(std::string manifest);
    void publish_signature(Reply reply);
    void publish_archive(std::vector<std::uint8_t> archive,
                         BodyFraming framing = BodyFraming::content_length);

    // The number of requests so far for a path below "/runtime/latest/".
    std::size_t requests_for(std::string_view name) const;

    // Serves the code-mod set's `manifest.json` with a fresh signature over its bytes.
    void publish_code_mods(std::string manifest);
    void publish_code_mods_signature(Reply reply);
    // Serves an archive at "/mods/archives/{name}" and answers its address.
    std::string publish_code_mod_archive(std::string_view name, std::vector<std::uint8_t> archive);
    // The number of requests so far for "/mods/archives/{name}".
    std::size_t code_mod_archive_requests(std::string_view name) const;

  private:
    TestSigningKey key_;
    FakeHttpServer http_;
};

}  // namespace talvorn::testing
