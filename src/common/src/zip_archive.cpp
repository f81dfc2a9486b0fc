#include "talvorn/common/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/files/random_access_file.hpp"
#include "zip_central_directory.hpp"

namespace talvorn::zip {

namespace {

constexpr std::size_t read_piece = 64 * 1024;
// A member's buffer never reserves more than this up front, whatever it declares.
constexpr std::uint64_t max_reservation = 64ull * 1024 * 1024;
// The LZMA decoder allocates the dictionary that a member's header asks for, up to 4 GiB, and
// nothing in the header is checksummed; larger requests are refused. This is the bound libzstd
// puts on zstd windows by default, and above what any xz or 7-Zip preset uses.
constexpr std::uint32_t max_lzma_dictionary = 128u * 1024 * 1024;
constexpr std::uint16_t method_lzma = 14;

bool is_supported_method(std::uint16_t method) {
    switch (method) {
        case 0:   // stored
        case 8:   // deflate
        case 12:  // bzip2
        case 14:  // LZMA
        case 93:  // zstd
        case 95:  // xz
            return true;
        default:
            return false;
    }
}

bool is_symlink(const detail::CentralRecord& record) {
    constexpr std::uint16_t unix_host = 3;
    constexpr std::uint32_t type_mask = 0170000, symlink_type = 0120000;
    return (record.version_made_by >> 8) == unix_host &&
           ((record.external_attributes >> 16) & type_mask) == symlink_type;
}

// libarchive's text for its last failure, without the line break some of its texts end in. It
// gives none (a null pointer) for some damaged members, and a null text must never reach a format
// call.
std::string failure_text(archive* handle) {
    const char* given = archive_error_string(handle);
    std::string text = given == nullptr ? std::string() : std::string(given);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty()) return "the ZIP reader gave no reason";
    return text;
}

// An archive held in memory: views into it, no copy.
class MemorySource final : public detail::ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    tl::expected<std::span<const std::uint8_t>, std::string> bytes_at(std::uint64_t offset,
                                                                      std::size_t count) override {
        return bytes_.subspan(std::size_t(offset), count);
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

// An archive in a file, read at the offsets asked for. Its length is the file's when it was
// opened; a file cut shorter afterwards fails the reads that reach past its new end.
class FileSource final : public detail::ByteSource {
  public:
    FileSource(files::RandomAccessFile file, std::uint64_t size)
        : file_(std::move(file)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    tl::expected<std::span<const std::uint8_t>, std::string> bytes_at(std::uint64_t offset,
                                                                      std::size_t count) override {
        buffer_.resize(count);
        std::size_t filled = 0;
        while (filled < count) {
            auto got = read_at(offset + filled, std::span(buffer_).subspan(filled));
            if (!got) return tl::make_unexpected(std::move(got.error()));
            if (*got == 0) return tl::make_unexpected(std::string(cut_short_text));
            filled += *got;
        }
        return std::span<const std::uint8_t>(buffer_);
    }
    // Up to `out.size()` bytes at `offset`; 0 only at the end of the file.
    tl::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                   std::span<std::uint8_t> out) const {
        auto got = file_.read_at(offset, out);
        if (!got) return tl::make_unexpected("cannot read the ZIP archive: " + got.error());
        return *got;
    }

    static constexpr const char* cut_short_text =
        "truncated ZIP archive: the file became shorter while it was read";

  private:
    files::RandomAccessFile file_;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// libarchive's view of a file source: a position, and the piece it was handed last.
struct FileCursor {
    FileSource* source = nullptr;
    std::uint64_t position = 0;
    std::vector<std::uint8_t> piece = std::vector<std::uint8_t>(read_piece);
    // Why the last read failed: libarchive puts its own words ("Truncated ZIP file data") over
    // the callback's, which tell more.
    std::optional<std::string> failure;
};

la_ssize_t read_file_piece(archive* handle, void* data, const void** out) {
    auto& cursor = *static_cast<FileCursor*>(data);
    if (cursor.position >= cursor.source->size()) return 0;
    const std::size_t want = std::size_t(
        std::min<std::uint64_t>(cursor.piece.size(), cursor.source->size() - cursor.position));
    auto got = cursor.source->read_at(cursor.position, std::span(cursor.piece).first(want));
    if (!got || *got == 0) {
        cursor.failure = got ? std::string(FileSource::cut_short_text) : std::move(got.error());
        archive_set_error(handle, EIO, "%s", cursor.failure->c_str());
        return -1;
    }
    cursor.position += *got;
    *out = cursor.piece.data();
    return la_ssize_t(*got);
}

la_int64_t seek_file(archive*, void* data, la_int64_t offset, int whence) {
    auto& cursor = *static_cast<FileCursor*>(data);
    const auto size = la_int64_t(cursor.source->size());
    la_int64_t base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = la_int64_t(cursor.position);
            break;
        case SEEK_END:
            base = size;
            break;
        default:
            return ARCHIVE_FATAL;
    }
    const la_int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    cursor.position = std::uint64_t(std::min(target, size));
    return la_int64_t(cursor.position);
}

la_int64_t skip_file(archive*, void* data, la_int64_t request) {
    auto& cursor = *static_cast<FileCursor*>(data);
    if (request <= 0) return 0;
    const std::uint64_t left =
        cursor.source->size() - std::min(cursor.position, cursor.source->size());
    const std::uint64_t skipped = std::min<std::uint64_t>(std::uint64_t(request), left);
    cursor.position += skipped;
    return la_int64_t(skipped);
}

}  // namespace

struct Reader::State {
    std::unique_ptr<detail::ByteSource> source;
    // Only for an archive in a file; libarchive reads through it.
    std::unique_ptr<FileCursor> cursor;
    std::vector<Entry> entries;
    std::vector<detail::CentralRecord> records;
    archive* handle = nullptr;
    std::size_t next = 0;
    bool ended = false;
    // Set while a member is opened (its header and checks), before its bytes are read.
    bool opening = false;
    bool failed_opening = false;
    std::optional<std::string> failure;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (handle) archive_read_free(handle);
    }

    tl::unexpected<std::string> fail(std::string text) {
        failed_opening = opening;
        failure = std::move(text);
        return tl::make_unexpected(*failure);
    }

    // Why libarchive failed: the file's own failure when reading it failed.
    std::string handle_failure() const {
        if (cursor && cursor->failure) return *cursor->failure;
        return failure_text(handle);
    }

    // Reads the entry list from the source and, unless the archive is empty, makes the
    // libarchive handle that the caller opens over the same bytes.
    tl::expected<void, std::string> list() {
        // The names, sizes, methods and flags come from our own reading of the central
        // directory: libarchive converts names flagged as UTF-8 into the process locale and
        // blanks those it cannot convert (every non-ASCII name under the C locale), so its names
        // are never used.
        auto read = detail::read_central_directory(*source);
        if (!read) return tl::make_unexpected(read.error());
        entries.reserve(read->size());
        for (const auto& record : *read) {
            Entry entry;
            entry.name = record.name;
            entry.is_directory = !record.name.empty() && record.name.back() == '/';
            entry.size = record.size;
            entry.compressed_size = record.compressed_size;
            entry.method = record.method;
            entry.encrypted = (record.flags & 0x0001) != 0;
            entries.push_back(std::move(entry));
        }
        records = std::move(*read);
        if (records.empty()) {
            // An empty archive is only its end record, which libarchive does not recognise as
            // ZIP; there is nothing for it to decode.
            ended = true;
            return {};
        }
        // libarchive's seekable ZIP reader visits the members by local header offset, the order
        // of `records`, so its n-th header belongs to the n-th entry.
        handle = archive_read_new();
        if (!handle) return tl::make_unexpected(std::string("cannot allocate a ZIP reader"));
        archive_read_support_format_zip_seekable(handle);
        return {};
    }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

tl::expected<Reader, std::string> Reader::open(std::span<const std::uint8_t> archive) {
    auto state = std::make_unique<State>();
    state->source = std::make_unique<MemorySource>(archive);
    if (auto listed = state->list(); !listed) return tl::make_unexpected(listed.error());
    if (state->ended) return Reader(std::move(state));
    if (archive_read_open_memory(state->handle, archive.data(), archive.size()) != ARCHIVE_OK) {
        return tl::make_unexpected("not a ZIP archive: " + failure_text(state->handle));
    }
    return Reader(std::move(state));
}

tl::expected<Reader, std::string> Reader::open_file(const std::filesystem::path& path) {
    auto file = files::RandomAccessFile::open(path);
    if (!file) return tl::make_unexpected("cannot open the ZIP archive: " + file.error());
    auto size = file->size();
    if (!size) return tl::make_unexpected("cannot read the ZIP archive: " + size.error());
    auto state = std::make_unique<State>();
    auto source = std::make_unique<FileSource>(std::move(*file), *size);
    state->cursor = std::make_unique<FileCursor>();
    state->cursor->source = source.get();
    state->source = std::move(source);
    if (auto listed = state->list(); !listed) return tl::make_unexpected(listed.error());
    if (state->ended) return Reader(std::move(state));
    archive* handle = state->handle;
    archive_read_set_callback_data(handle, state->cursor.get());
    archive_read_set_read_callback(handle, read_file_piece);
    archive_read_set_seek_callback(handle, seek_file);
    archive_read_set_skip_callback(handle, skip_file);
    if (archive_read_open1(handle) != ARCHIVE_OK) {
        return tl::make_unexpected("not a ZIP archive: " + state->handle_failure());
    }
    return Reader(std::move(state));
}

const std::vector<Entry>& Reader::entries() const {
    return state_->entries;
}

tl::expected<std::optional<Member>, std::string> Reader::next(std::uint64_t size_limit) {
    Member member;
    const std::size_t at = state_->next;
    if (at < state_->entries.size()) {
        member.bytes.reserve(std::size_t(
            std::min({state_->entries[at].size, size_limit, max_member_size, max_reservation})));
    }
    auto index = next_to(size_limit, [&](std::span<const std::uint8_t> piece) {
        member.bytes.insert(member.bytes.end(), piece.begin(), piece.end());
        return tl::expected<void, std::string>{};
    });
    if (!index) return tl::make_unexpected(std::move(index.error()));
    if (!*index) return std::nullopt;
    member.index = **index;
    return member;
}

bool Reader::failed_opening() const {
    return state_->failure.has_value() && state_->failed_opening;
}

tl::expected<std::optional<std::size_t>, std::string> Reader::skip() {
    return read_member(0, nullptr);
}

tl::expected<std::optional<std::size_t>, std::string> Reader::next_to(std::uint64_t size_limit,
                                                                      const Sink& sink) {
    return read_member(size_limit, &sink);
}

tl::expected<std::optional<std::size_t>, std::string> Reader::read_member(std::uint64_t size_limit,
                                                                          const Sink* sink) {
    State& state = *state_;
    if (state.failure) return tl::make_unexpected(*state.failure);
    state.opening = true;
    archive_entry* header = nullptr;
    if (state.next == state.entries.size()) {
        if (!state.ended && archive_read_next_header(state.handle, &header) != ARCHIVE_EOF) {
            return state.fail("corrupt ZIP archive: more members than its central directory lists");
        }
        state.ended = true;
        return std::nullopt;
    }

    const std::size_t index = state.next;
    const Entry& entry = state.entries[index];
    const std::string name = text::escaped_name(entry.name);
    if (entry.encrypted) {
        return state.fail(fmt::format("entry {}: encrypted entries are not supported", name));
    }
    if (!is_supported_method(entry.method)) {
        return state.fail(
            fmt::format("entry {}: unsupported compression method {}", name, entry.method));
    }
    const detail::CentralRecord& record = state.records[index];
    if (is_symlink(record)) {
        return state.fail(fmt::format("entry {}: symbolic links are not supported", name));
    }
    const bool reading = sink != nullptr && !entry.is_directory;
    const std::uint64_t cap = std::min(size_limit, max_member_size);
    if (reading && entry.size > cap) {
        return state.fail(fmt::format("entry {}: declares {} bytes, more than the limit of {}",
                                      name, entry.size, cap));
    }
    if (reading && entry.method == method_lzma) {
        // LZMA in ZIP: a 2-byte version, a 2-byte properties length, then the properties
        // (one byte, then the dictionary size as 4 bytes little-endian).
        auto prefix = detail::member_data_prefix(*state.source, record, 9);
        if (!prefix) return state.fail(fmt::format("entry {}: {}", name, prefix.error()));
        const auto& h = *prefix;
        const std::uint32_t dictionary = bytes::load_u32_le(h.data() + 5);
        if (dictionary > max_lzma_dictionary) {
            return state.fail(
                fmt::format("entry {}: LZMA dictionary of {} bytes is larger than the limit of {}",
                            name, dictionary, max_lzma_dictionary));
        }
    }

    const int status = archive_read_next_header(state.handle, &header);
    if (status == ARCHIVE_EOF) {
        return state.fail("corrupt ZIP archive: fewer members than its central directory lists");
    }
    // A warning here is libarchive failing to convert the name, which is not used.
    if (status < ARCHIVE_WARN) {
        return state.fail(fmt::format("entry {}: {}", name, state.handle_failure()));
    }
    if (archive_entry_size_is_set(header) &&
        std::uint64_t(archive_entry_size(header)) != entry.size) {
        return state.fail(
            fmt::format("corrupt ZIP archive: entry {} does not match its central record", name));
    }
    // libarchive also takes the type from the attributes; a member whose name and attributes
    // disagree would otherwise come back empty without a word.
    const auto type = archive_entry_filetype(header);
    if (type == AE_IFLNK) {
        return state.fail(fmt::format("entry {}: symbolic links are not supported", name));
    }
    if (!entry.is_directory && type != AE_IFREG) {
        return state.fail(fmt::format("entry {}: not a plain file", name));
    }

    state.opening = false;
    if (reading) {
        // One piece at a time, never more than one byte past the declared size: a member that
        // inflates beyond what it declares is refused there, before its bytes pile up. The
        // piece is handed on before that check, so a sink with a limit of its own sees the byte
        // that passes it.
        std::vector<std::uint8_t> piece(
            std::size_t(std::min<std::uint64_t>(read_piece, entry.size + 1)));
        std::uint64_t produced = 0;
        for (;;) {
            const std::size_t want =
                std::size_t(std::min<std::uint64_t>(piece.size(), entry.size - produced + 1));
            const la_ssize_t got = archive_read_data(state.handle, piece.data(), want);
            if (got < 0) {
                // Any warning here is a failed check, such as a CRC mismatch.
                return state.fail(fmt::format("entry {}: {}", name, state.handle_failure()));
            }
            if (got == 0) break;
            produced += std::uint64_t(got);
            auto taken = (*sink)(std::span<const std::uint8_t>(piece.data(), std::size_t(got)));
            if (!taken) return state.fail(std::move(taken.error()));
            if (produced > entry.size) {
                return state.fail(fmt::format("entry {}: holds more than the {} bytes it declares",
                                              name, entry.size));
            }
        }
    }
    ++state.next;
    return index;
}

}  // namespace talvorn::zip
