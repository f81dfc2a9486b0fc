/*
 * Serves the page's files from a set of Brotli-compressed entries. A request path loses its query
 * and fragment, is looked up exactly, and the entry is decompressed and checked against its stated
 * size; the path's ending gives the content type. When the set is empty, the index page is
 * replaced by a built-in notice.
 */
#include "talvorn/platform/page_files.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/text.hpp"

namespace talvorn::platform {

// The match is exact and case-sensitive. The pointer leads into the set's own list, so it is good
// only while that list stays as it is.
const PageFile* PageSet::find(std::string_view path) const {
    for (const auto& file : files_) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    }};
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
    // slash at 5, so the file has no ending.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    // Only the last ending counts, without regard to case: "/a.min.JS" gives ".JS" and is served
    // as JavaScript.
    std::string_view ext = path.substr(dot);
    for (const auto& [suffix, type] : types) {
        if (ext.size() != suffix.size()) continue;
        if (text::ascii_iequals(ext, suffix)) return type;
    }
    return "application/octet-stream";
}

tl::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed,
                                                         std::size_t size) {
    // One byte of room beyond the stated size, so a stream that would give more is caught as
    // "needs more output" rather than silently cut.
    std::string out(size + 1, '\0');
    // Goes in as the room available and comes back as the number of bytes written.
    std::size_t produced = out.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(
        compressed.size(), compressed.data(), &produced, bytes::as_writable_bytes(out).data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return tl::make_unexpected(std::string("the page file's Brotli stream is damaged"));
    }
    // Catches a stream that is too short, and one that is a single byte too long: for a stated 100
    // the room is 101, so 101 bytes still decode successfully. Longer ones have failed above.
    if (produced != size) {
        return tl::make_unexpected(std::string("the page file does not have its stated size"));
    }
    // Drops the spare byte, which would otherwise be served as a trailing NUL.
    out.resize(size);
    return out;
}

std::string_view page_not_built_document() {
    return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>TALVORN Core Launcher</title>
<style>
html, body { margin: 0; height: 100%; background: #0a0e17; color: #e5e7eb;
  font-family: "Inter", "Segoe UI", system-ui, sans-serif; }
main { display: flex; flex-direction: column; align-items: center; justify-content: center;
  height: 100%; gap: 0.5rem; }
h1 { color: #d4a843; font-size: 1.5rem; margin: 0; }
p { color: #9ca3af; margin: 0; }
</style>
</head>
<body>
<main>
<h1>The page is not built</h1>
<p>This launcher was built without its user interface (ui/dist was missing).</p>
</main>
</body>
</html>
)";
}

tl::expected<ServedFile, std::string> serve_page_file(const PageSet& pages, std::string_view path) {
    // "/index.html?v=2#top" becomes "/index.html"; without either sign the whole path is kept.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    if (pages.empty() && path == "/index.html") {
        return ServedFile{std::string(mime_type_for(path)), std::string(page_not_built_document())};
    }
    const PageFile* file = pages.find(path);
    if (!file) return tl::make_unexpected(std::string("not found"));
    // Done anew for each request, as nothing keeps the decompressed text.
    auto bytes = brotli_decompress(file->compressed, file->size);
    if (!bytes) return tl::make_unexpected(bytes.error());
    return ServedFile{std::string(mime_type_for(path)), std::move(*bytes)};
}

}  // namespace talvorn::platform
