#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

#include "talvorn/common/zip_archive.hpp"

namespace talvorn::zip {

namespace {

la_ssize_t append_output(archive*, void* user, const void* buffer, std::size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return la_ssize_t(length);
}

struct WriterDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> write_archive(
    const std::vector<NewMember>& members) {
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
        const bool folder = !member.name.empty() && member.name.back() == '/';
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
        if (!folder && !member.bytes.empty() &&
            archive_write_data(handle, member.bytes.data(), member.bytes.size()) !=
                la_ssize_t(member.bytes.size())) {
            return failed(member.name);
        }
    }
    if (archive_write_close(handle) != ARCHIVE_OK) return failed("close");
    return out;
}

}  // namespace talvorn::zip
