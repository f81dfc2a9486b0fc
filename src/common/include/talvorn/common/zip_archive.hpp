#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn::zip {

// The largest member the reader produces, whatever limit a caller passes.
inline constexpr std::uint64_t max_member_size = 4ull << 30;

// A member as the archive's central directory lists it.
struct Entry {
    // The name's bytes exactly as stored, with no charset conversion (it need not be UTF-8).
    std::string name;
    // The name ends in "/".
    bool is_directory = false;
    // The declared uncompressed size. `next` refuses it when it passes the caller's limit, and
    // stops reading as soon as the bytes produced pass it.
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    // The ZIP compression method number (0 stored, 8 deflate, 12 bzip2, 14 LZMA, 93 zstd,
    // 95 xz are read; any other fails when the member is read).
    std::uint16_t method = 0;
    bool encrypted = false;
};

// A member's bytes, read in archive order; `index` points into `Reader::entries()`.
struct Member {
    std::size_t index = 0;
    std::vector<std::uint8_t> bytes;
};

// Reads a ZIP archive, held in memory or in a file, in two steps: the entry list at once, then
// each member's bytes in turn, so the number of entries is known before anything is extracted.
// Used by one thread at a time. Error texts are short ("entry hello.txt: ZIP bad CRC: …");
// callers put them into their archive error.
class Reader {
  public:
    // Over bytes in memory, which must outlive the reader.
    static tl::expected<Reader, std::string> open(std::span<const std::uint8_t> archive);

    // Over a file, kept open by the reader and read piece by piece as members are read, so
    // neither the archive nor a member is ever held whole: a member costs one piece of memory
    // through `next_to` (the entry list is held, as with `open`). The checks and texts are those
    // of `open`; the file's length is taken when it is opened. Further errors: "cannot open the
    // ZIP archive: {I/O text}", "cannot read the ZIP archive: {I/O text}", and, for a file cut
    // shorter while it is read, "truncated ZIP archive: the file became shorter while it was
    // read" (behind "entry {name}: " when a member's read meets it).
    static tl::expected<Reader, std::string> open_file(const std::filesystem::path& path);

    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;

    // In the order the members lie in the archive, which is the order `next` reads them.
    const std::vector<Entry>& entries() const;

    // The next member's bytes (none for a directory), or none after the last member. Fails
    // when the member is encrypted, uses another method, is not a plain file or folder, has a
    // wrong CRC, declares more than min(size_limit, max_member_size) bytes, or produces more
    // than it declares (refused once the byte past its declared size is read). An error ends
    // the reading: every later call answers it again.
    tl::expected<std::optional<Member>, std::string> next(std::uint64_t size_limit);

    // Takes one piece of a member's bytes; an error text stops the reading.
    using Sink = std::function<tl::expected<void, std::string>(std::span<const std::uint8_t>)>;

    // As `next`, handing the member's bytes to `sink` piece by piece (64 KiB at most) instead of
    // collecting them, so a member of any size costs one piece of memory. Answers the member's
    // index, or none after the last. A piece is handed on before the declared size is checked,
    // so the sink sees at most one byte past it. An error of the sink ends the reading as the
    // reader's own do, and is answered as the sink gave it.
    tl::expected<std::optional<std::size_t>, std::string> next_to(std::uint64_t size_limit,
                                                                  const Sink& sink);

    // Passes over the next member without reading its bytes: its header checks (encryption,
    // method, type) are made, its data is neither decoded nor checked.
    tl::expected<std::optional<std::size_t>, std::string> skip();

    // Whether the error that ended the reading came while a member was opened (its header,
    // method, type or declared size, or the archive listing no more members), before any of its
    // bytes were read; false for an error in its data or of the sink, and while no error stands.
    bool failed_opening() const;

  private:
    struct State;
    tl::expected<std::optional<std::size_t>, std::string> read_member(std::uint64_t size_limit,
                                                                      const Sink* sink);
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

enum class Compression { stored, deflate };

struct NewMember {
    // Written as given; a name ending in "/" makes a folder entry (its bytes are ignored).
    std::string name;
    std::vector<std::uint8_t> bytes;
    Compression compression = Compression::deflate;
};

// A ZIP archive of the members in order, built in memory, or libarchive's error text.
tl::expected<std::vector<std::uint8_t>, std::string> write_archive(
    const std::vector<NewMember>& members);

// Writes a ZIP archive to a file member by member, streaming each member's bytes, so a member of
// any size costs a buffer's worth of memory. The archive is written through an 8 KiB buffer to a
// temporary sibling of the target and renamed over it by `finish`: a writer dropped unfinished,
// or one whose `finish` fails, removes its temporary and leaves the target as it was. Every
// member carries the one modification time given at creation, recorded in the archive's date
// fields as UTC. Move-only; one thread at a time. Errors are libarchive's or the I/O error text.
class FileWriter {
  public:
    // Creates the temporary sibling of `path`; the parent folder must exist. The error is the
    // bare I/O error text.
    static tl::expected<FileWriter, std::string> create(const std::filesystem::path& path,
                                                        std::int64_t modified_unix_seconds);

    ~FileWriter();
    FileWriter(FileWriter&&) noexcept;
    FileWriter& operator=(FileWriter&&) noexcept;

    // Ends the member being written and starts a plain file member. `size`, when given, is the
    // exact number of bytes the member will get (its absence costs nothing below 4 GiB).
    tl::expected<void, std::string> begin(std::string_view name,
                                          std::optional<std::uint64_t> size = std::nullopt,
                                          Compression compression = Compression::deflate);

    // Appends bytes to the member begun last.
    tl::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    tl::expected<void, std::string> write(std::string_view bytes);

    // Writes the central directory, flushes and closes the file and renames it over the target.
    // After an error of any call the writer is spent: later calls answer an error.
    tl::expected<void, std::string> finish();

  private:
    struct State;
    explicit FileWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace talvorn::zip
