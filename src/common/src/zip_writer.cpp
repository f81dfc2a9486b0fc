/*
 * Writes ZIP archives through libarchive, either in one call into a byte vector or member by
 * member into a file. The file form runs create, then begin and its write calls for each member,
 * then finish, which closes the archive and renames the temporary file onto the target. A failure
 * in any of these steps deletes the temporary file and marks the shared state as spent, after
 * which further calls only return an error. A writer destroyed without finish discards its output,
 * so the target changes only at the final rename.
 */
#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "talvorn/common/zip_archive.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/os_error.hpp"

namespace talvorn::zip {

namespace {

// libarchive calls this with each piece of finished output; user is the vector given at open.
// Returning the full length tells it that nothing is left to send again.
la_ssize_t append_output(archive*, void* user, const void* buffer, std::size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return la_ssize_t(length);
}

// Freeing a writer that is still open also closes it, which can send more output to the callback
// or file.
struct WriterDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> write_archive(
    const std::vector<NewMember>& members) {
    // Declared before the writer so that it is destroyed after it: on an early return, freeing the
    // open writer may still append to this vector.
    std::vector<std::uint8_t> out;
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    if (!writer) return tl::make_unexpected(std::string("cannot allocate a ZIP writer"));
    archive* handle = writer.get();
    const auto failed = [&](std::string_view step) {
        return tl::make_unexpected(fmt::format("cannot write the ZIP archive ({}): {}", step,
                                               archive_error_string(handle)));
    };
    // Unblocked output: the archive ends with its last record, without padding.
    if (archive_write_set_format_zip(handle) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(handle, 0) != ARCHIVE_OK ||
        archive_write_open2(handle, &out, nullptr, &append_output, nullptr, nullptr) !=
            ARCHIVE_OK) {
        return failed("set-up");
    }

    for (const NewMember& member : members) {
        // A name such as "maps/" makes a folder entry with mode 0755, size 0 and no data, even if
        // the member carries bytes. The empty test comes first because back() needs at least one
        // character.
        const bool folder = !member.name.empty() && member.name.back() == '/';
        // The setting applies to entries whose header is written later, so it is made anew for
        // each member before its header.
        const int chosen = member.compression == Compression::stored
                               ? archive_write_zip_set_compression_store(handle)
                               : archive_write_zip_set_compression_deflate(handle);
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        if (chosen != ARCHIVE_OK || !entry) return failed(member.name);
        archive_entry_copy_pathname(entry.get(), member.name.c_str());
        archive_entry_set_filetype(entry.get(), folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), folder ? 0755 : 0644);
        archive_entry_set_size(entry.get(), folder ? 0 : la_int64_t(member.bytes.size()));
        if (archive_write_header(handle, entry.get()) != ARCHIVE_OK) return failed(member.name);
        // The call answers the number of bytes taken, so a short count is treated as a failure
        // just like a negative result.
        if (!folder && !member.bytes.empty() &&
            archive_write_data(handle, member.bytes.data(), member.bytes.size()) !=
                la_ssize_t(member.bytes.size())) {
            return failed(member.name);
        }
    }
    // Closing writes the central directory and the end record; until then the vector does not hold
    // a complete archive.
    if (archive_write_close(handle) != ARCHIVE_OK) return failed("close");
    return out;
}

}  // namespace talvorn::zip

namespace talvorn::zip {

namespace {

constexpr int file_buffer_bytes = 8192;

// The archive's date fields are written from the local time of the stored time; shifting it by
// the local zone's offset at that moment makes them read as UTC.
std::int64_t shifted_for_utc(std::int64_t unix_seconds) {
    const std::time_t at = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    // A time that cannot be broken down into a date is stored unshifted, so the archive is still
    // written.
    if (::localtime_r(&at, &local) == nullptr) return unix_seconds;
    // In a zone two hours ahead of UTC, 43200 (12:00 UTC) becomes 36000, which local time shows as
    // 12:00 again.
    const std::time_t shifted = at - local.tm_gmtoff;
    std::tm again{};
    // Suppose the offset goes from 3600 to 7200 at moment T and the time is T + 1800. The first
    // guess is T - 5400, where 3600 applies, so the result is T - 1800, and its local reading is
    // the wanted T + 1800.
    if (::localtime_r(&shifted, &again) == nullptr) return unix_seconds - local.tm_gmtoff;
    // Across a change of the offset, the offset at the shifted moment is the one that applies.
    return unix_seconds - again.tm_gmtoff;
}

// Staying in the target's folder keeps the final rename within one directory. The random tag is
// drawn once per process and the atomic counter rises with each call, so writers in different
// threads get different names even for the same target.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t process_tag = [] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) ^ device();
    }();
    auto temporary = path;
    temporary += fmt::format(".tmp{:x}-{}", process_tag, counter.fetch_add(1));
    return temporary;
}

}  // namespace

// While spent is false after a successful create, the handle is open and the temporary file
// belongs to this state. Destroying the state frees the handle but does not remove the file; only
// abandon does that.
struct FileWriter::State {
    std::unique_ptr<archive, WriterDeleter> handle;
    std::filesystem::path target;
    std::filesystem::path temporary;
    std::int64_t stored_time = 0;
    bool spent = false;

    tl::expected<void, std::string> fail(std::string_view step) {
        // The text is built before abandon, because the error string belongs to the handle that
        // abandon frees.
        std::string text = fmt::format("cannot write the ZIP archive ({}): {}", step,
                                       archive_error_string(handle.get()) != nullptr
                                           ? archive_error_string(handle.get())
                                           : "unknown error");
        abandon();
        return tl::make_unexpected(std::move(text));
    }

    void abandon() {
        spent = true;
        // The handle goes first, since freeing it may still write to the temporary file and closes
        // it. A removal error is ignored, as the file may not exist.
        handle.reset();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
};

FileWriter::FileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileWriter::~FileWriter() {
    // The state is null after a move, and spent after finish or a failure; in both cases there is
    // nothing left to discard.
    if (state_ && !state_->spent) state_->abandon();
}

FileWriter::FileWriter(FileWriter&&) noexcept = default;

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        // An unfinished archive held here is abandoned first, because replacing the pointer alone
        // would leave its temporary file behind.
        if (state_ && !state_->spent) state_->abandon();
        state_ = std::move(other.state_);
    }
    return *this;
}

tl::expected<FileWriter, std::string> FileWriter::create(const std::filesystem::path& path,
                                                         std::int64_t modified_unix_seconds) {
    auto state = std::make_unique<State>();
    state->handle.reset(archive_write_new());
    if (!state->handle) return tl::make_unexpected(std::string("cannot allocate a ZIP writer"));
    state->target = path;
    state->temporary = temporary_sibling(path);
    state->stored_time = shifted_for_utc(modified_unix_seconds);
    archive* handle = state->handle.get();
    // Output goes out in blocks of 8192 bytes, and a last-block size of 1 lets the final one end
    // without padding: 10000 bytes are written as 8192 and 1808.
    if (archive_write_set_format_zip(handle) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(handle, file_buffer_bytes) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(handle, 1) != ARCHIVE_OK) {
        return tl::make_unexpected(state->fail("set-up").error());
    }
    if (archive_write_open_filename(handle, state->temporary.c_str()) != ARCHIVE_OK) {
        // Both the error number and the message are read before abandon frees the handle.
        const int errnum = archive_errno(handle);
        std::string text = errnum != 0 ? os_error_text(errnum)
                                       : std::string(archive_error_string(handle) != nullptr
                                                         ? archive_error_string(handle)
                                                         : "cannot create the file");
        state->abandon();
        return tl::make_unexpected(std::move(text));
    }
    return FileWriter(std::move(state));
}

tl::expected<void, std::string> FileWriter::begin(std::string_view name,
                                                  std::optional<std::uint64_t> size,
                                                  Compression compression) {
    if (!state_ || state_->spent)
        return tl::make_unexpected(std::string("the ZIP writer is spent"));
    archive* handle = state_->handle.get();
    // A string_view need not end in a null character, which the C call below requires.
    const std::string owned(name);
    const int chosen = compression == Compression::stored
                           ? archive_write_zip_set_compression_store(handle)
                           : archive_write_zip_set_compression_deflate(handle);
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    if (chosen != ARCHIVE_OK || !entry) return state_->fail(owned);
    archive_entry_copy_pathname(entry.get(), owned.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), static_cast<std::time_t>(state_->stored_time), 0);
    // Without a size the entry is left open-ended, and its lengths are recorded after its data.
    if (size) archive_entry_set_size(entry.get(), la_int64_t(*size));
    if (archive_write_header(handle, entry.get()) != ARCHIVE_OK) return state_->fail(owned);
    return {};
}

tl::expected<void, std::string> FileWriter::write(std::span<const std::uint8_t> bytes) {
    if (!state_ || state_->spent)
        return tl::make_unexpected(std::string("the ZIP writer is spent"));
    if (bytes.empty()) return {};
    // A short count fails too, and the failure gives up the whole archive, not just the current
    // member.
    if (archive_write_data(state_->handle.get(), bytes.data(), bytes.size()) !=
        la_ssize_t(bytes.size())) {
        return state_->fail("data");
    }
    return {};
}

tl::expected<void, std::string> FileWriter::write(std::string_view bytes) {
    return write(talvorn::bytes::as_bytes(bytes));
}

tl::expected<void, std::string> FileWriter::finish() {
    if (!state_ || state_->spent)
        return tl::make_unexpected(std::string("the ZIP writer is spent"));
    // The close has to come before the rename, because it writes the central directory and flushes
    // the last block.
    if (archive_write_close(state_->handle.get()) != ARCHIVE_OK) return state_->fail("close");
    std::error_code error;
    std::filesystem::rename(state_->temporary, state_->target, error);
    if (error) {
        // The target was not replaced, so an older file there stays and only the temporary one is
        // removed.
        state_->abandon();
        return tl::make_unexpected(os_error_text(error));
    }
    // From here the destructor leaves the files alone, and later calls are refused.
    state_->spent = true;
    state_->handle.reset();
    return {};
}

}  // namespace talvorn::zip
