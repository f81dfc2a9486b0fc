/*
 * Checks the path of the page files from the embedded, Brotli-compressed set to the bytes and
 * media types served, and the script that is put in front of the page. The embedded set is
 * compared with the folder it comes from, while small sets built by hand cover the empty, damaged
 * and incomplete cases. The later tests look for exact pieces of script text, so a change in how
 * values are written into the script shows up here.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>

#include "support/temp_env.hpp"
#include "talvorn/app/window.hpp"
#include "talvorn/build_config.hpp"
#include "talvorn/pages/test_pages.hpp"
#include "talvorn/platform/environment.hpp"
#include "talvorn/platform/page_files.hpp"
#include "talvorn/platform/page_interface.hpp"

namespace talvorn::platform {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> compress(const std::string& text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // The variable size goes in as the room in the buffer and comes back as the number of bytes
    // written, hence the resize afterwards.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

TEST(PageFiles, TheEmbeddedFilesAreTheFolderAndServeUnderTheirPaths) {
    const PageSet& pages = pages::test_pages();
    fs::path folder = fs::path(TALVORN_TEST_PAGE_DIR);
    // The loop proves that the folder's files are all embedded; comparing the count afterwards
    // proves that the set holds nothing else.
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        ++count;
        // Served paths start with a slash and use forward slashes, which generic_string gives on
        // every platform.
        std::string path = "/" + fs::relative(entry.path(), folder).generic_string();
        auto served = serve_page_file(pages, path);
        ASSERT_TRUE(served) << path << ": " << served.error();
        EXPECT_EQ(served->bytes, testing::read_file(entry.path())) << path;
        const PageFile* file = pages.find(path);
        ASSERT_NE(file, nullptr);
        // The stored form must be strictly smaller, so a file added to the folder has to be one
        // that Brotli can shrink; a tiny or already compressed one would fail here.
        EXPECT_LT(file->compressed.size(), file->size) << path << " is stored compressed";
    }
    EXPECT_EQ(pages.files().size(), count);
    // A bare slash means the index, and the query and fragment are dropped before the lookup, as
    // the next line shows.
    EXPECT_EQ(serve_page_file(pages, "/")->bytes, serve_page_file(pages, "/index.html")->bytes);
    EXPECT_EQ(serve_page_file(pages, "/index.html?x=1#y")->mime, "text/html; charset=utf-8");
    EXPECT_EQ(serve_page_file(pages, "/assets/page.js")->mime, "text/javascript; charset=utf-8");
    EXPECT_EQ(serve_page_file(pages, "/assets/page.css")->mime, "text/css; charset=utf-8");
    EXPECT_EQ(serve_page_file(pages, "/assets/mark.svg")->mime, "image/svg+xml");
    // Paths are matched literally: dot segments are not resolved, the leading slash is required
    // and upper case is not folded.
    for (const char* missing :
         {"/nothing.html", "/assets/../index.html", "index.html", "/ASSETS/page.js"}) {
        auto served = serve_page_file(pages, missing);
        ASSERT_FALSE(served) << missing;
        EXPECT_EQ(served.error(), "not found");
    }
}

// An empty set is a valid build: the index becomes the fixed document and the app context is still
// made. Other paths fail as usual, so a script request does not receive HTML.
TEST(PageFiles, ABuildWithoutPageFilesShowsTheNotBuiltDocument) {
    PageSet none{std::span<const PageFile>()};
    auto index = serve_page_file(none, "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->bytes, page_not_built_document());
    EXPECT_NE(index->bytes.find("The page is not built"), std::string::npos);
    EXPECT_FALSE(serve_page_file(none, "/assets/page.js"));
    EXPECT_TRUE(app::build_app_context(none));
}

TEST(PageFiles, DamagedOrMissizedStreamsFail) {
    std::string text(5000, 'a');
    auto packed = compress(text);
    // The expected size must be exact. For 5000 bytes of text both 4999 and 5001 are refused,
    // though the stream itself is intact.
    EXPECT_EQ(*brotli_decompress(packed, text.size()), text);
    EXPECT_FALSE(brotli_decompress(packed, text.size() - 1));
    EXPECT_FALSE(brotli_decompress(packed, text.size() + 1));
    auto cut = packed;
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(brotli_decompress(cut, text.size()));
    auto flipped = packed;
    // The mask is not zero, so the byte is certain to change.
    flipped[flipped.size() / 2] ^= 0x5a;
    auto bad = brotli_decompress(flipped, text.size());
    // Brotli streams carry no checksum, so a changed byte may still decode to the right length.
    // The test therefore accepts success, but not with the original text.
    if (bad) {
        EXPECT_NE(*bad, text);
    }

    // A PageFile only views its compressed bytes, so cut and packed must live as long as the sets
    // built from them. The cut stream is already reported when the context is built, with the
    // file's path in front of the reason.
    const PageFile files[] = {{"/index.html", text.size(), std::span(cut)}};
    auto context = app::build_app_context(PageSet{std::span(files)});
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().find("/index.html: "), 0u);
    // Unlike an empty set, a set that has files but no index is an error.
    const PageFile no_index[] = {{"/app.js", text.size(), std::span(packed)}};
    EXPECT_EQ(app::build_app_context(PageSet{std::span(no_index)}).error(),
              "the page files hold no /index.html");
}

// The extension is compared without regard to case, and only the last path segment counts: the dot
// in /a.b/file belongs to a folder, so the general binary type is used.
TEST(PageFiles, TheMediaTypeComesFromTheExtension) {
    EXPECT_EQ(mime_type_for("/a/b.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type_for("/fonts/x.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("/a.b/file"), "application/octet-stream");
    EXPECT_EQ(mime_type_for("/noext"), "application/octet-stream");
}

TEST(PageInterface, TheScriptCarriesTheSecretAndOrigin) {
    for (auto transport : {PageTransport::webkit, PageTransport::http}) {
        std::string s = page_interface_script(transport, "ab\"cd", "talvorn-app://localhost");
        // The quote in the secret must arrive escaped; unescaped it would end the script's string
        // after ab.
        EXPECT_NE(s.find(R"(var SECRET = "ab\"cd";)"), std::string::npos);
        EXPECT_NE(s.find(R"(var ORIGIN = "talvorn-app://localhost";)"), std::string::npos);
        // This works as a test for leftover markers because neither the secret nor the origin
        // passed in holds an @.
        EXPECT_EQ(s.find('@'), std::string::npos) << "every marker is filled";
        EXPECT_NE(s.find(transport == PageTransport::webkit ? R"(var TRANSPORT = "webkit";)"
                                                            : R"(var TRANSPORT = "http";)"),
                  std::string::npos);
    }
}

TEST(PageInterface, TheScriptHandsThePageItsDeploymentValues) {
    const nlohmann::json config = {{"site_url", "https://maker.example"},
                                   {"chat_invite", "https://chat.example/a\"b"}};
    for (auto transport : {PageTransport::webkit, PageTransport::http}) {
        std::string s = page_interface_script(transport, "x", "talvorn-app://localhost", config);
        // Keys come out sorted, since nlohmann::json keeps objects in key order: chat_invite
        // stands before site_url although config names them the other way round.
        EXPECT_NE(s.find(R"(var CONFIG = {"chat_invite":"https://chat.example/a\"b",)"
                         R"("site_url":"https://maker.example"};)"),
                  std::string::npos)
            << s.substr(0, 400);
        EXPECT_NE(s.find("config: frozenCopy(CONFIG)"), std::string::npos);
        // Anything but an object hands the page an empty one.
        std::string empty = page_interface_script(transport, "x", "o", nlohmann::json::array());
        EXPECT_NE(empty.find("var CONFIG = {};"), std::string::npos);
    }
}

// One source of the deployment values for the window and the bridge: the build settings unless
// the caller names its own, and the example game folder expanded from this HOME.
TEST(PageInterface, PageConfigTakesTheBuildSettingsUnlessGivenOthers) {
    // HOME is read only after the isolated environment exists, so the expected folder is built
    // from the same value that page_config sees.
    testing::IsolatedEnv env;
    const std::string home = platform::get_env("HOME").value();
    const std::string example = home + "/.local/share/Steam/steamapps/common/Halo Campaign Evolved";
    EXPECT_EQ(app::page_config(), (nlohmann::json{{"site_url", build::site_url},
                                                  {"chat_invite", build::chat_invite},
                                                  {"example_game_folder", example}}));
    EXPECT_EQ(app::page_config("https://maker.example", "https://chat.example/x"),
              (nlohmann::json{{"site_url", "https://maker.example"},
                              {"chat_invite", "https://chat.example/x"},
                              {"example_game_folder", example}}));
    // A HOME that is not absolute cannot be expanded into a usable path, so the example keeps its
    // tilde.
    env.set("HOME", "relative/home");
    EXPECT_EQ(app::page_config()["example_game_folder"],
              "~/.local/share/Steam/steamapps/common/Halo Campaign Evolved");
}

}  // namespace
}  // namespace talvorn::platform
