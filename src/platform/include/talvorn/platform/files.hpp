#pragma once

// Whole-file access: reads, folder creation and atomic replacement. Every function is safe from
// any thread; error texts are the operating system's ("No such file or directory (os error 2)").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn::files {

// Why a read failed: the errno value (ENOENT for a missing file; 0 for text that is not UTF-8)
// and its text.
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

// As read_bytes and read_text, refusing a symbolic link at the path itself ("Too many levels of
// symbolic links (os error 40)") instead of following it: for files in folders that another
// program fills, whose links could lead a read anywhere.
tl::expected<std::string, ReadError> read_bytes_no_link(const std::filesystem::path& path);
tl::expected<std::string, ReadError> read_text_no_link(const std::filesystem::path& path);

// The whole file as bytes, or none when nothing is at the path (a dangling link included). Any
// other failure, a folder at the path among them, is an error.
tl::expected<std::optional<std::string>, ReadError> read_if_exists(
    const std::filesystem::path& path);

// Creates a folder with every missing parent; an existing folder is no error. The error is the
// I/O error text.
tl::expected<void, std::string> create_dirs(const std::filesystem::path& path);

// The permissions a replaced file is created with (before the process's umask applies).
inline constexpr std::filesystem::perms document_mode = static_cast<std::filesystem::perms>(0644);
inline constexpr std::filesystem::perms executable_mode = static_cast<std::filesystem::perms>(0755);
inline constexpr std::filesystem::perms private_mode = static_cast<std::filesystem::perms>(0600);

// Whether a replacement waits for its bytes to reach the disk before the rename. Skipping it is
// for files that every run of their writer rebuilds (a power cut can then cost the file, which the
// next run writes again); the rename alone already keeps a file whole when a process stops.
enum class Flush { to_disk, skip };

// Replaces a file whole: the bytes go to a temporary sibling created with `mode`, are flushed to
// disk, and the sibling is renamed over the target, so an interrupted write never leaves a torn
// file and the file never exists with other permissions. The sibling's name is unique to this
// process and call, so concurrent writers never share one. A link at the target is replaced as an
// entry, never written through. The parent folder must exist. A write,
// flush or close that fails is the error (the bare I/O error text), the temporary is removed and
// the target keeps what it held.
tl::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             std::filesystem::perms mode = document_mode,
                                             Flush flush = Flush::to_disk);

// Creates the file anew and writes the bytes, for a file its caller stages and moves into place
// itself. Whatever file or link was at the path is removed as an entry first: a link there is
// replaced, never written through, so the bytes cannot land outside the folder. Not flushed to
// disk; a failed write may leave the file partly written. The error is the bare I/O error text.
tl::expected<void, std::string> write_file(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           std::filesystem::perms mode = document_mode);

// A file created anew as `write_file` creates it, then written piece by piece, for content that
// streams in and is never held whole. Not flushed to disk; `close` reports what the last writes
// left unsaid, and a file dropped unclosed is closed without a word (its content then may be
// short). Move-only; one thread at a time. Errors are the bare I/O error text.
class NewFile {
  public:
    static tl::expected<NewFile, std::string> create(const std::filesystem::path& path,
                                                     std::filesystem::perms mode = document_mode);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // Appends the bytes; after a failure of `write` or `close` the file is spent.
    tl::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    tl::expected<void, std::string> close();

  private:
    explicit NewFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The step of a replacement that failed: writing the temporary sibling (its creation, write,
// flush or close), or renaming it over the target.
enum class ReplaceStep { write, rename };

// As write_atomic, with a caller-chosen temporary sibling name (a document whose contract names
// its temporary file). On failure `failed_step`, when given, tells which step it was, for callers
// whose texts name the temporary file or the target.
tl::expected<void, std::string> write_atomic_via(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary,
                                                 std::string_view bytes,
                                                 std::filesystem::perms mode = document_mode,
                                                 Flush flush = Flush::to_disk,
                                                 ReplaceStep* failed_step = nullptr);

// Where a copy failed: the file whose step failed (the source for its opening or a read, the
// target for the creation, a write or the rename of its replacement) and the bare I/O error text
// of that step ("No space left on device (os error 28)").
struct CopyError {
    std::filesystem::path file;
    std::string text;
};

// Copies the source's content over the entry at `target`: the bytes go to a temporary sibling
// created with `mode`, which is renamed over the target, so a link there is replaced, never
// written through, and a stopped copy never leaves a part of the file under the target's name.
// A failure removes the temporary and leaves the target as it was. Not flushed to disk. Answers
// the number of bytes copied.
tl::expected<std::uint64_t, CopyError> copy_replacing(const std::filesystem::path& source,
                                                      const std::filesystem::path& target,
                                                      std::filesystem::perms mode = document_mode);

// The sibling a hand-off file (one another process waits for, such as a progress record or a
// report) is written to before it is renamed over the target: the extension becomes "tmp", or a
// further ".tmp" is added when it already is "tmp", so the file still arrives by a rename.
std::filesystem::path handoff_temporary_path(const std::filesystem::path& target);

// Writes the bytes to `handoff_temporary_path(target)` and renames it over the target, trying the
// rename `attempts` times `pause` apart, since the reader may hold the target open for a moment.
// False when the write or every rename failed; a failed rename leaves the temporary file.
bool write_handoff(const std::filesystem::path& target, std::string_view bytes, int attempts,
                   std::chrono::milliseconds pause);

// Swaps two entries of one file system (files or folders, both present) in one step, so that
// each name always has one of the two: a folder being replaced whole is never missing. Where the
// file system cannot swap in one step, three renames do it, and a kill between them may leave the
// second name missing. The error is the I/O error text.
tl::expected<void, std::string> exchange_entries(const std::filesystem::path& first,
                                                 const std::filesystem::path& second);

// The process that made a temporary sibling of `write_atomic`, `copy_replacing` and the like,
// read from its file name ("<target>.tmp<pid>-<counter>"); none for any other name. A temporary
// whose process is gone is never renamed over its target and may be removed.
std::optional<int> temporary_writer(std::string_view file_name);

}  // namespace talvorn::files
