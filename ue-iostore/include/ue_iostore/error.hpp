#pragma once

#include <cstdint>
#include <string>

namespace ue_iostore {

enum class IoStoreErrorKind {
    Io,
    BadMagic,
    TocVersion,
    DirectoryIndexEncrypted,
    UnexpectedEnd,
    UnsupportedCompression,
    OodleDecode,
    OodleSize,
    Zlib,
    // Structural faults of container data that the layout rules out (a negative count, an index
    // out of range, a cycle in the directory index, a block size of 0) and broken packer inputs.
    Invalid,
};

// The error of the container layer. `text` holds the operating-system text (Io), the lower-cased
// method name (UnsupportedCompression), the decoder's or inflater's text (OodleDecode, Zlib) or the
// fault (Invalid); the numbers are those the display text shows.
struct IoStoreError {
    IoStoreErrorKind kind = IoStoreErrorKind::Invalid;
    std::string text;
    std::uint64_t wanted = 0;   // UnexpectedEnd: bytes wanted; OodleSize: count expected
    std::uint64_t have = 0;     // UnexpectedEnd: bytes left
    std::int64_t returned = 0;  // OodleSize: count returned
    std::uint8_t version = 0;   // TocVersion

    static IoStoreError io(std::string os_text);
    static IoStoreError io_errno(int errnum);
    static IoStoreError bad_magic();
    static IoStoreError toc_version(std::uint8_t version);
    static IoStoreError directory_index_encrypted();
    static IoStoreError unexpected_end(std::uint64_t wanted, std::uint64_t have);
    static IoStoreError unsupported_compression(std::string lowered_name);
    static IoStoreError oodle_decode(std::string decoder_text);
    static IoStoreError oodle_size(std::int64_t returned, std::uint64_t expected);
    static IoStoreError zlib(std::string inflater_text);
    static IoStoreError invalid(std::string fault);

    friend bool operator==(const IoStoreError&, const IoStoreError&) = default;
};

// The fixed display text, e.g. "unexpected end of buffer (wanted 4, have 0)".
std::string to_string(const IoStoreError& error);

}  // namespace ue_iostore
