#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "talvorn/platform/page_bridge.hpp"

namespace talvorn::app {

// Where the launcher's own updates come from and what they replace. The feed's document is
// described in src/app/README-updater.md.
struct UpdaterSettings {
    std::string feed_url;         // the maker's site + "/api/releases/latest"
    std::string current_version;  // "0.17.0"
    // base64 of the minisign public key file's text; empty refuses every install
    std::string public_key;
    std::filesystem::path executable;     // the file an install replaces
    std::string target = "linux-x86_64";  // the feed's platform key of this build
    std::uint64_t max_download = 512ull << 20;
    std::chrono::milliseconds check_timeout{15'000};
    std::chrono::milliseconds read_timeout{60'000};
};

// An update the feed offers.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the minisign signature file's text

    // The description the page gets: {"version","current_version","notes","pub_date"}.
    std::string to_json(const std::string& current_version) const;
};

// The launcher's self-update: asks the feed, downloads the build it names, checks its minisign
// signature against the built-in key, writes it beside the executable and renames it over the
// executable. Nothing replaces the executable unless the signature holds. The feed's version is
// offered when it is newer than the running one by the launcher's one version rule
// (`hub::is_newer_version`).
class SelfUpdater : public platform::UpdaterService {
  public:
    struct Progress {
        std::function<void(std::optional<std::uint64_t> content_length)> started;
        std::function<void(std::uint64_t chunk_length)> chunk;
        std::function<void()> finished;
    };

    // `restart` runs after a successful install through download_and_install, once its answer
    // has been given, on the install's thread; it is expected to start the new executable and
    // end this process.
    SelfUpdater(UpdaterSettings settings, std::function<void()> restart);
    ~SelfUpdater() override;

    // Blocking forms, any thread. `check_now` answers the update when the feed's version is
    // newer than the running one, none otherwise (also when the feed answers 204).
    // `download_and_install_now` does not restart.
    tl::expected<std::optional<UpdateInfo>, std::string> check_now();
    tl::expected<void, std::string> download_and_install_now(const UpdateInfo& update,
                                                             const Progress& progress);

    // UpdaterService: each call runs on a background thread of its own, which keeps what it
    // needs alive, so the updater may be destroyed before `done` has been called.
    // download_and_install takes the update the last successful check found.
    void check(
        std::function<void(tl::expected<std::optional<std::string>, std::string>)> done) override;
    void download_and_install(platform::Channel progress,
                              std::function<void(tl::expected<void, std::string>)> done) override;

    // What the updater's background threads share with it (defined beside them).
    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Writes `bytes` to a new file beside `executable` with its permission bits, flushes it and
// renames it over the executable; on failure the executable is left as it was and the new file
// removed. The error is the I/O error text.
tl::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                   std::string_view bytes);

}  // namespace talvorn::app
