#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn::platform {

// One page file carried in the executable: its served path ("/index.html"), its size once
// decompressed, and its Brotli stream.
struct PageFile {
    std::string_view path;
    std::size_t size = 0;
    std::span<const unsigned char> compressed;
};

// The page files of one build, made at build time by cmake/EmbedPages.cmake. Immutable; any
// thread.
class PageSet {
  public:
    constexpr explicit PageSet(std::span<const PageFile> files) : files_(files) {}

    std::span<const PageFile> files() const { return files_; }
    bool empty() const { return files_.empty(); }
    // The file served under exactly this path, or null.
    const PageFile* find(std::string_view path) const;

  private:
    std::span<const PageFile> files_;
};

struct ServedFile {
    std::string mime;
    std::string bytes;
};

// The media type a page file is served with, from its extension; "application/octet-stream"
// for an unknown one.
std::string_view mime_type_for(std::string_view path);

// Decompresses one Brotli stream that must give exactly `size` bytes; anything else (a corrupt
// stream, more or fewer bytes) fails.
tl::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed,
                                                         std::size_t size);

// The file for a request path: "/" means "/index.html"; the query and fragment are not part of
// the path. A build without page files serves a small built-in "page not built" document as
// "/index.html". Fails with "not found" for any other path, or with the decoding error.
tl::expected<ServedFile, std::string> serve_page_file(const PageSet& pages, std::string_view path);

// The built-in document of a build without page files.
std::string_view page_not_built_document();

}  // namespace talvorn::platform
