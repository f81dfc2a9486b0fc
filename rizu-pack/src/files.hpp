#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace rizu_pack::detail {

// The operating system's message for an error, then " (os error N)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& error);

// The whole file; the error is the operating system's message.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes; the error is the operating system's
// message. A failed write may leave the file partly written.
tl::expected<void, std::string> write_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes);

// Renames `from` over `to`; the error is the operating system's message.
tl::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

}  // namespace rizu_pack::detail
