#include "talvorn/common/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

#include <fmt/format.h>

#include "talvorn/encoding/text.hpp"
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

}  // namespace

struct Reader::State {
    std::span<const std::uint8_t> bytes;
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
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

tl::expected<Reader, std::string> Reader::open(std::span<const std::uint8_t> archive) {
    // The names, sizes, methods and flags come from our own reading of the central directory:
    // libarchive converts names flagged as UTF-8 into the process locale and blanks those it
    // cannot convert (every non-ASCII name under the C locale), so its names are never used.
    auto records = detail::read_central_directory(archive);
    if (!records) return tl::make_unexpected(records.error());

    auto state = std::make_unique<State>();
    state->bytes = archive;
    state->entries.reserve(records->size());
    for (const auto& record : *records) {
        Entry entry;
        entry.name = record.name;
        entry.is_directory = !record.name.empty() && record.name.back() == '/';
        entry.size = record.size;
        entry.compressed_size = record.compressed_size;
        entry.method = record.method;
        entry.encrypted = (record.flags & 0x0001) != 0;
        state->entries.push_back(std::move(entry));
    }
    state->records = std::move(*records);
    if (state->records.empty()) {
        // An empty archive is only its end record, which libarchive does not recognise as ZIP;
        // there is nothing for it to decode.
        state->ended = true;
        return Reader(std::move(state));
    }

    // libarchive's seekable ZIP reader visits the members by local header offset, the order of
    // `records`, so its n-th header belongs to the n-th entry.
    state->handle = archive_read_new();
    if (!state->handle) return tl::make_unexpected(std::string("cannot allocate a ZIP reader"));
    archive_read_support_format_zip_seekable(state->handle);
    if (archive_read_open_memory(state->handle, archive.data(), archive.size()) != ARCHIVE_OK) {
        return tl::make_unexpected("not a ZIP archive: " + failure_text(state->handle));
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
        auto prefix = detail::member_data_prefix(state.bytes, record, 9);
        if (!prefix) return state.fail(fmt::format("entry {}: {}", name, prefix.error()));
        const auto& h = *prefix;
        const std::uint32_t dictionary = std::uint32_t{h[5]} | std::uint32_t{h[6]} << 8 |
                                         std::uint32_t{h[7]} << 16 | std::uint32_t{h[8]} << 24;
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
        return state.fail(fmt::format("entry {}: {}", name, failure_text(state.handle)));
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
                return state.fail(fmt::format("entry {}: {}", name, failure_text(state.handle)));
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
