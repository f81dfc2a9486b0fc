/*
 * Creates the library's error values and turns them into messages. Each factory sets the kind and
 * just the fields that the message for that kind uses, and to_string picks the message by kind. A
 * new kind therefore needs a factory and a case that agree on which fields carry its details.
 */
#include "ue_iostore/error.hpp"

#include <fmt/format.h>

#include "talvorn/encoding/os_error.hpp"

#include <cstring>
#include <utility>

namespace ue_iostore {

IoStoreError IoStoreError::io(std::string os_text) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::Io;
    e.text = std::move(os_text);
    return e;
}

// Translates the number to text at once, so the error keeps the message and not the errno value.
IoStoreError IoStoreError::io_errno(int errnum) {
    return io(talvorn::os_error_text(errnum));
}

IoStoreError IoStoreError::bad_magic() {
    IoStoreError e;
    e.kind = IoStoreErrorKind::BadMagic;
    return e;
}

IoStoreError IoStoreError::toc_version(std::uint8_t version) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::TocVersion;
    e.version = version;
    return e;
}

IoStoreError IoStoreError::directory_index_encrypted() {
    IoStoreError e;
    e.kind = IoStoreErrorKind::DirectoryIndexEncrypted;
    return e;
}

// wanted is the size the failed read asked for and have is what was left, so a 4-byte read with 3
// bytes left prints "wanted 4, have 3".
IoStoreError IoStoreError::unexpected_end(std::uint64_t wanted, std::uint64_t have) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::UnexpectedEnd;
    e.wanted = wanted;
    e.have = have;
    return e;
}

// Takes the name already lowered, as classify_method produces it, so the message may differ in
// case from the name in the container.
IoStoreError IoStoreError::unsupported_compression(std::string lowered_name) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::UnsupportedCompression;
    e.text = std::move(lowered_name);
    return e;
}

IoStoreError IoStoreError::oodle_decode(std::string decoder_text) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::OodleDecode;
    e.text = std::move(decoder_text);
    return e;
}

// The expected size goes into wanted, the field unexpected_end also uses; kind tells the two
// meanings apart. returned is signed because a decoder may report failure as a negative number.
IoStoreError IoStoreError::oodle_size(std::int64_t returned, std::uint64_t expected) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::OodleSize;
    e.returned = returned;
    e.wanted = expected;
    return e;
}

IoStoreError IoStoreError::zlib(std::string inflater_text) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::Zlib;
    e.text = std::move(inflater_text);
    return e;
}

IoStoreError IoStoreError::invalid(std::string fault) {
    IoStoreError e;
    e.kind = IoStoreErrorKind::Invalid;
    e.text = std::move(fault);
    return e;
}

// Reads only the fields that the factory for this kind has filled in.
std::string to_string(const IoStoreError& error) {
    switch (error.kind) {
        case IoStoreErrorKind::Io:
            return fmt::format("io error: {}", error.text);
        case IoStoreErrorKind::BadMagic:
            return "not an IoStore TOC (bad magic)";
        case IoStoreErrorKind::TocVersion:
            return fmt::format("TOC version {} predates the directory index", error.version);
        case IoStoreErrorKind::DirectoryIndexEncrypted:
            return "directory index is encrypted; no key supplied";
        case IoStoreErrorKind::UnexpectedEnd:
            return fmt::format("unexpected end of buffer (wanted {}, have {})", error.wanted,
                               error.have);
        case IoStoreErrorKind::UnsupportedCompression:
            return fmt::format("unsupported compression method {}", error.text);
        case IoStoreErrorKind::OodleDecode:
            return fmt::format("Oodle decode failed: {}", error.text);
        case IoStoreErrorKind::OodleSize:
            return fmt::format("Oodle decompress returned {}, expected {}", error.returned,
                               error.wanted);
        case IoStoreErrorKind::Zlib:
            return fmt::format("zlib decompress failed: {}", error.text);
        case IoStoreErrorKind::Invalid:
            return fmt::format("invalid container data: {}", error.text);
    }
    // Reached only when kind holds a value that no case names, since every case returns.
    return "invalid container data";
}

}  // namespace ue_iostore
