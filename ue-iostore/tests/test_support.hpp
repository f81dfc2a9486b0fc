#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ue_iostore::testing {

// Builds little test files by offset: writes grow the buffer with zeros as needed, so a test can
// lay a structure out field by field at the offsets of its layout.
class ByteBuilder {
  public:
    ByteBuilder() = default;
    explicit ByteBuilder(std::size_t size) : bytes_(size, 0) {}

    ByteBuilder& u8(std::size_t at, std::uint8_t v) { return le(at, v, 1); }
    ByteBuilder& u16(std::size_t at, std::uint16_t v) { return le(at, v, 2); }
    ByteBuilder& u32(std::size_t at, std::uint32_t v) { return le(at, v, 4); }
    ByteBuilder& i32(std::size_t at, std::int32_t v) {
        return le(at, static_cast<std::uint32_t>(v), 4);
    }
    ByteBuilder& u64(std::size_t at, std::uint64_t v) { return le(at, v, 8); }
    ByteBuilder& le(std::size_t at, std::uint64_t v, int width) {
        grow(at + static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i)
            bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    ByteBuilder& be(std::size_t at, std::uint64_t v, int width) {
        grow(at + static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i) {
            bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
        }
        return *this;
    }
    ByteBuilder& bytes(std::size_t at, std::span<const std::uint8_t> b) {
        grow(at + b.size());
        std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }
    ByteBuilder& text(std::size_t at, std::string_view s) {
        return bytes(at, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // Appends at the end.
    ByteBuilder& put_u32(std::uint32_t v) { return u32(size(), v); }
    ByteBuilder& put_i32(std::int32_t v) { return i32(size(), v); }
    ByteBuilder& put_text(std::string_view s) { return text(size(), s); }
    ByteBuilder& put_bytes(std::span<const std::uint8_t> b) { return bytes(size(), b); }
    ByteBuilder& pad_to(std::size_t n) {
        grow(n);
        return *this;
    }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& data() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    void grow(std::size_t n) {
        if (bytes_.size() < n) bytes_.resize(n, 0);
    }
    std::vector<std::uint8_t> bytes_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> bytes) const;

  private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> bytes_of(std::string_view s);
std::string hex(std::span<const std::uint8_t> bytes);
// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed);
// A zlib stream of the bytes at the given level.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes, int level = 6);

}  // namespace ue_iostore::testing
