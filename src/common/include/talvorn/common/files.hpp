#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn::files {

// Why a read failed: the errno value (ENOENT for a missing file) and its text.
struct ReadError {
    int errnum = 0;
    std::string text;
    bool not_found() const;
};

// The whole file as bytes.
tl::expected<std::string, ReadError> read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text; bytes that are not UTF-8 fail with "stream did not contain valid
// UTF-8" (errnum 0).
tl::expected<std::string, ReadError> read_text(const std::filesystem::path& path);

// Creates a folder with every missing parent; an existing folder is no error. The error is the
// I/O error text.
tl::expected<void, std::string> create_dirs(const std::filesystem::path& path);

// The permissions a replaced file is created with (before the process's umask applies).
inline constexpr std::filesystem::perms document_mode = static_cast<std::filesystem::perms>(0644);
inline constexpr std::filesystem::perms private_mode = static_cast<std::filesystem::perms>(0600);

// Replaces a file whole: the bytes go to a temporary sibling created with `mode`, are flushed to
// disk, and the sibling is renamed over the target, so an interrupted write never leaves a torn
// file and the file never exists with other permissions. The parent folder must exist. The error
// is the bare I/O error text.
tl::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             std::filesystem::perms mode = document_mode);

// As write_atomic, with a caller-chosen temporary sibling name (a document whose contract names
// its temporary file).
tl::expected<void, std::string> write_atomic_via(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary,
                                                 std::string_view bytes,
                                                 std::filesystem::perms mode = document_mode);

}  // namespace talvorn::files
