/*
 * Checks that the record of the installed runtime survives a trip through manifest.json in the
 * launcher data folder, and which JSON an install progress event carries. The manifest tests each
 * use an isolated environment, so the reader finds just the file the test wrote. Malformed input
 * has to come back as an empty optional, not as a partly filled record.
 */
#include "talvorn/game/manifest.hpp"

#include <gtest/gtest.h>

#include "support/recording_app.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/install_progress.hpp"

namespace talvorn::game {
namespace {

using testing::IsolatedEnv;

TEST(Manifest, ObjectsAndArraysReadTheSame) {
    IsolatedEnv env;
    testing::write_file(env.launcher_data() / "manifest.json",
                        R"({"version":"1.2","ue4ss_version":"3.0","extra":1,
                            "files":[{"path":"ue4ss/a.dll","sha256":"ab","size":7},
                                     ["ue4ss/b.ini","cd",9,true], ["c","ef",1]]})");
    auto manifest = read_installed_manifest();
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->files.size(), 3u);
    // The object has no config key and the last array stops after its size, so both read as false;
    // the unknown key extra is ignored.
    EXPECT_FALSE(manifest->files[0].config);
    EXPECT_TRUE(manifest->files[1].config);
    EXPECT_EQ(manifest->files[2], (ManifestFile{"c", "ef", 1, false}));
}

TEST(Manifest, UnusableRecordsReadAsNone) {
    // In order: a repeated key, a missing ue4ss_version, a file array without its size, and a
    // negative size.
    for (const char* document :
         {R"({"version":"1","version":"2","ue4ss_version":"3","files":[]})",
          R"({"version":"1","files":[]})",
          R"({"version":"1","ue4ss_version":"3","files":[["a","b"]]})",
          R"({"version":"1","ue4ss_version":"3","files":[{"path":"a","sha256":"b","size":-1}]})"}) {
        IsolatedEnv env;
        testing::write_file(env.launcher_data() / "manifest.json", document);
        EXPECT_EQ(read_installed_manifest(), std::nullopt) << document;
    }
    IsolatedEnv env;
    EXPECT_EQ(read_installed_manifest(), std::nullopt);
    // Reading must not create the launcher data folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(env.launcher_data()));
}

TEST(Manifest, WrittenPrettyWithConfigAlwaysPresent) {
    IsolatedEnv env;
    ModpackManifest manifest{"1.0", "3.0.1", {{"a/b.dll", "00ff", 12, false}}};
    ASSERT_TRUE(write_installed_manifest(manifest));
    // The config key is written even when false, and the text ends without a newline.
    EXPECT_EQ(testing::read_file(env.launcher_data() / "manifest.json"),
              "{\n  \"version\": \"1.0\",\n  \"ue4ss_version\": \"3.0.1\",\n  \"files\": [\n    {\n"
              "      \"path\": \"a/b.dll\",\n      \"sha256\": \"00ff\",\n      \"size\": 12,\n"
              "      \"config\": false\n    }\n  ]\n}");
    EXPECT_EQ(read_installed_manifest(), manifest);
}

TEST(InstallProgress, EventKeysInOrderWithShortestFloat) {
    testing::RecordingApp app;
    emit_install_progress(&app, "downloading", "Downloading... 1.0 MB / 2.0 MB", 32.5f);
    emit_install_progress(&app, "done", "Installed", 100.0f);
    // A null app drops the event, so just two payloads are expected below.
    emit_install_progress(nullptr, "done", "dropped", 1.0f);
    EXPECT_EQ(
        app.payloads("install-progress"),
        (std::vector<std::string>{
            R"({"stage":"downloading","message":"Downloading... 1.0 MB / 2.0 MB","percent":32.5})",
            R"({"stage":"done","message":"Installed","percent":100.0})"}));
}

}  // namespace
}  // namespace talvorn::game
