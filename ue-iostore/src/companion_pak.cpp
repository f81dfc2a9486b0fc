#include "ue_iostore/companion_pak.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "talvorn/encoding/bytes.hpp"
#include "ue_iostore/blake3.hpp"

namespace ue_iostore {

namespace {

constexpr std::size_t kPrimaryIndexSize = 106;
constexpr std::size_t kPathHashIndexOffset = 106;
constexpr std::size_t kPathHashIndexSize = 8;
constexpr std::size_t kDirectoryIndexOffset = 114;
constexpr std::size_t kDirectoryIndexSize = 4;
constexpr std::uint32_t kPakMagic = 0x5A6F12E1;
constexpr std::uint32_t kPakVersion = 11;

class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void u32(std::size_t at, std::uint32_t v) { talvorn::bytes::patch_le(out_, at, v, 4); }
    void u64(std::size_t at, std::uint64_t v) { talvorn::bytes::patch_le(out_, at, v, 8); }
    void sha1(std::size_t at, std::size_t from, std::size_t len) {
        SHA1(out_.data() + from, len, out_.data() + at);
    }

  private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace

std::vector<std::uint8_t> build_empty_pak(std::uint64_t seed) {
    std::vector<std::uint8_t> out(COMPANION_PAK_SIZE, 0);
    Writer w(out);
    // Primary index: mount point "/", no entries, the path-hash seed, then the two empty
    // indexes that follow it, each with its offset, size and SHA-1.
    w.u32(0, 2);
    out[4] = '/';
    out[5] = 0;
    w.u32(6, 0);
    w.u64(10, seed);
    w.u32(18, 1);
    w.u64(22, kPathHashIndexOffset);
    w.u64(30, kPathHashIndexSize);
    w.sha1(38, kPathHashIndexOffset, kPathHashIndexSize);
    w.u32(58, 1);
    w.u64(62, kDirectoryIndexOffset);
    w.u64(70, kDirectoryIndexSize);
    w.sha1(78, kDirectoryIndexOffset, kDirectoryIndexSize);
    w.u32(98, 0);
    w.u32(102, 0);
    // Footer: no encryption key, index not encrypted, magic, version, the primary index's
    // place and hash (taken once both index hashes are in place), five empty method slots.
    out[134] = 0;
    w.u32(135, kPakMagic);
    w.u32(139, kPakVersion);
    w.u64(143, 0);
    w.u64(151, kPrimaryIndexSize);
    w.sha1(159, 0, kPrimaryIndexSize);
    return out;
}

std::vector<std::uint8_t> write_companion_pak(std::string_view base_name) {
    const auto digest = blake3(talvorn::bytes::as_bytes(base_name));
    return build_empty_pak(talvorn::bytes::load_u32_le(digest.data()));
}

}  // namespace ue_iostore
