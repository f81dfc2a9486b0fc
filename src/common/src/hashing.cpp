#include "talvorn/common/hashing.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include <openssl/evp.h>

#include "talvorn/common/error_text.hpp"
#include "talvorn/encoding/hex.hpp"

namespace talvorn {

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// OpenSSL's built-in SHA-256 and SHA-1 fail only when it cannot allocate its context, so a
// failure surfaces as std::bad_alloc like any other allocation failure.
Context new_context(const EVP_MD* algorithm) {
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
        throw std::bad_alloc();
    }
    return context;
}

void update_context(EVP_MD_CTX* context, const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(context, data, size) != 1) {
        throw std::bad_alloc();
    }
}

std::string finish_context(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
        throw std::bad_alloc();
    }
    return hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

std::string digest_hex(const EVP_MD* algorithm, const void* data, std::size_t size) {
    Context context = new_context(algorithm);
    update_context(context.get(), data, size);
    return finish_context(context.get());
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return digest_hex(EVP_sha256(), bytes.data(), bytes.size());
}

std::string sha256_hex(std::string_view bytes) {
    return digest_hex(EVP_sha256(), bytes.data(), bytes.size());
}

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
    return digest_hex(EVP_sha1(), bytes.data(), bytes.size());
}

std::string sha1_hex(std::string_view bytes) {
    return digest_hex(EVP_sha1(), bytes.data(), bytes.size());
}

struct Sha256::State {
    Context context = new_context(EVP_sha256());
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    update_context(state_->context.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    update_context(state_->context.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    std::string hex = finish_context(state_->context.get());
    if (EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return hex;
}

tl::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return tl::make_unexpected(os_error_text(errno));
    // Reads of 1 MiB straight into one buffer: the stream's own small buffer would cut them
    // into many system calls, each costing more than hashing its bytes. The buffer is kept by
    // the thread: a fresh one per file would be fresh pages per file, and their first touch
    // costs as much as the hashing.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    constexpr std::size_t piece = std::size_t{1} << 20;
    thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);

    Sha256 hasher;
    for (;;) {
        errno = 0;
        std::size_t got = std::fread(buffer.get(), 1, piece, file.get());
        if (got != 0) hasher.update(std::span<const std::uint8_t>(buffer.get(), got));
        if (got == piece) continue;
        if (std::ferror(file.get())) return tl::make_unexpected(os_error_text(errno ? errno : EIO));
        break;
    }
    return hasher.finish_hex();
}

}  // namespace talvorn
