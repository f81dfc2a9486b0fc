#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn {

// Digests as lower-case hexadecimal text.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::span<const std::uint8_t> bytes);
std::string sha1_hex(std::string_view bytes);

// An incremental SHA-256: feed the bytes in pieces, then take the digest once. Used by one
// thread at a time.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed so far, as lower-case hex. The hasher starts over afterwards.
    std::string finish_hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The SHA-256 of a file's contents, read in 1 MiB pieces; on failure the I/O error text
// ("No such file or directory (os error 2)").
tl::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace talvorn
