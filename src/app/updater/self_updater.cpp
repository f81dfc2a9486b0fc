/*
 * Looks up a newer launcher version in a JSON feed, downloads it, verifies its minisign signature
 * and replaces the configured executable with it. A check records the update it found in the
 * shared State, and the page's install takes it from there, so a check must have found one first.
 * The blocking calls work on the caller's thread; their callback counterparts run the same two
 * helpers on a background thread. The download is held in memory until its signature is verified,
 * and only then is the executable replaced. After a background install, the result is reported
 * before the restart is requested.
 */
#include "talvorn/app/self_updater.hpp"

#include <cstdio>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "talvorn/common/error_text.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/encoding/base64.hpp"
#include "talvorn/encoding/bytes.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/hub/releases.hpp"
#include "talvorn/platform/minisign.hpp"
#include "talvorn/platform/thread.hpp"

namespace talvorn::app {

namespace {

struct FeedBuild {
    std::string url;
    std::string signature;
};

struct Feed {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Keyed by target name; check_feed looks up the one that equals settings.target exactly.
    std::map<std::string, FeedBuild> platforms;
};

}  // namespace

}  // namespace talvorn::app

// The schema specialisations must stand outside talvorn::app, in a namespace that encloses the
// template, and before check_feed reads a Feed, which needs them.
template <>
struct talvorn::json::Schema<talvorn::app::FeedBuild> {
    using T = talvorn::app::FeedBuild;
    static constexpr std::string_view name = "FeedBuild";
    static constexpr auto fields() {
        return std::make_tuple(json::required("url", &T::url),
                               json::required("signature", &T::signature));
    }
};

// Describes a document such as
// {"version":"1.2.0","platforms":{"some-target":{"url":"...","signature":"..."}}}; notes and
// pub_date may be left out.
template <>
struct talvorn::json::Schema<talvorn::app::Feed> {
    using T = talvorn::app::Feed;
    static constexpr std::string_view name = "Feed";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("version", &T::version), json::optional("notes", &T::notes),
            json::optional("pub_date", &T::pub_date), json::required("platforms", &T::platforms));
    }
};

namespace talvorn::app {

namespace {

// Both kinds of client give up on a connection after check_timeout. A check is also bounded as a
// whole by that time, whereas a download has no total limit: read_timeout bounds each wait
// separately, so a large file may take as long as it needs while bytes keep arriving.
tl::expected<http::Client, std::string> make_client(const UpdaterSettings& s, bool download) {
    http::ClientOptions options;
    options.connect_timeout = s.check_timeout;
    options.wait_timeout = download ? s.read_timeout : s.check_timeout;
    if (!download) options.total_timeout = s.check_timeout;
    return http::Client::create(options);
}

}  // namespace

// Absent notes or dates are written as null rather than omitted, so the page finds the same four
// keys every time. The download address and signature are not passed on; an install takes them
// from State.
std::string UpdateInfo::to_json(const std::string& current_version) const {
    // An answer for the page: text that is not UTF-8 is shown in its lossy form.
    json::Writer w(false, json::InvalidText::replace);
    w.begin_object();
    w.key("version");
    w.string(version);
    w.key("current_version");
    w.string(current_version);
    w.key("notes");
    if (notes) {
        w.string(*notes);
    } else {
        w.null();
    }
    w.key("pub_date");
    if (pub_date) {
        w.string(*pub_date);
    } else {
        w.null();
    }
    w.end_object();
    return std::move(*w.take());
}

// What the updater's background threads share with it: they hold it alive, so an updater may be
// destroyed while a check or an install is still under way.
struct SelfUpdater::State {
    // Settings and restart are set in the constructor and only read afterwards, which is why
    // threads use them without the mutex.
    UpdaterSettings settings;
    std::function<void()> restart;
    std::mutex mutex;  // guards found
    std::optional<UpdateInfo> found;
};

namespace {

// Answers an update, an empty optional when there is nothing newer, or an error text. The first
// two outcomes also bring `found` up to date; an error leaves it as it was.
tl::expected<std::optional<UpdateInfo>, std::string> check_feed(SelfUpdater::State& state) {
    const UpdaterSettings& settings = state.settings;
    auto client = make_client(settings, false);
    if (!client) return tl::make_unexpected("Could not check for updates: " + client.error());
    http::Request request;
    request.url = settings.feed_url;
    request.headers.push_back({"Accept", "application/json"});
    auto response = client->send(request);
    if (!response) {
        return tl::make_unexpected(
            fmt::format("Could not reach the update feed: {}", response.error().text));
    }
    // 204 is the feed's way of saying there is no update. It must be handled before the general
    // 2xx test, because it carries no body and would otherwise fail as unreadable JSON.
    if (response->status() == 204) {
        std::lock_guard lock(state.mutex);
        state.found.reset();
        return std::nullopt;
    }
    if (response->status() < 200 || response->status() > 299) {
        return tl::make_unexpected(
            fmt::format("The update feed answered {}", http_status_text(response->status())));
    }
    // At most 1 MiB (1,048,576 bytes) is accepted; a longer feed is an error rather than a cut-off
    // document.
    auto body = response->read_all(1u << 20);
    if (!body) {
        return tl::make_unexpected(
            fmt::format("Could not read the update feed: {}", body.error().text));
    }
    auto feed = json::read_text<Feed>(*body);
    if (!feed) {
        return tl::make_unexpected(
            fmt::format("The update feed could not be read: {}", feed.error().to_string()));
    }
    // The schema requires the key, but an empty string still satisfies it.
    if (feed->version.empty()) {
        return tl::make_unexpected(std::string("The update feed names no version"));
    }
    // Locked only after the network work is over, so an install that wants to read `found` never
    // waits for a slow feed.
    std::lock_guard lock(state.mutex);
    // Tested before the platform lookup, so a feed without a build for this target is an error
    // only when its version is newer.
    if (!hub::is_newer_version(feed->version, settings.current_version)) {
        state.found.reset();
        return std::nullopt;
    }
    auto build = feed->platforms.find(settings.target);
    if (build == feed->platforms.end()) {
        return tl::make_unexpected(
            fmt::format("The update feed has no build for {}", settings.target));
    }
    UpdateInfo info{feed->version, feed->notes, feed->pub_date, build->second.url,
                    build->second.signature};
    state.found = info;
    return info;
}

// Works in a fixed order: key and signature text are decoded first, so a bad one fails without any
// download; then the body is read, verified and written. The progress callbacks may each be empty
// and are called on this thread.
tl::expected<void, std::string> install_update(const UpdaterSettings& settings,
                                               const UpdateInfo& update,
                                               const SelfUpdater::Progress& progress) {
    if (settings.public_key.empty()) {
        return tl::make_unexpected(std::string(
            "This launcher was built without an update key, so no update can be verified. "
            "Refusing to install."));
    }
    auto key = platform::parse_minisign_key_base64(settings.public_key);
    if (!key) {
        return tl::make_unexpected(fmt::format(
            "The launcher's update key cannot be used ({}). Refusing to install.", key.error()));
    }
    // The feed carries the signature file base64-encoded, like the key.
    auto signature_bytes = base64_decode(update.signature);
    if (!signature_bytes) {
        return tl::make_unexpected(
            std::string("The update's signature is not base64. Refusing to install."));
    }
    std::string signature(signature_bytes->begin(), signature_bytes->end());

    auto client = make_client(settings, true);
    if (!client) return tl::make_unexpected("Could not download the update: " + client.error());
    http::Request request;
    request.url = update.url;
    auto response = client->send(request);
    if (!response) {
        return tl::make_unexpected(
            fmt::format("Could not download the update: {}", response.error().text));
    }
    if (response->status() < 200 || response->status() > 299) {
        return tl::make_unexpected(
            fmt::format("The update download answered {}", http_status_text(response->status())));
    }
    // A declared length allows refusal before any body is read. It may be missing, so the loop
    // below enforces the limit again on the bytes received.
    auto length = response->content_length();
    if (length && *length > settings.max_download) {
        return tl::make_unexpected(fmt::format(
            "The update is larger than {} bytes. Refusing to install.", settings.max_download));
    }
    // A declared length of 0 is reported as unknown, like a missing one.
    if (progress.started) progress.started(length && *length > 0 ? length : std::nullopt);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(length.value_or(0), settings.max_download)));
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
        auto n = response->read(buffer);
        if (!n) {
            return tl::make_unexpected(
                fmt::format("Could not download the update: {}", n.error().text));
        }
        if (*n == 0) break;
        // Comparing with the room left avoids a sum that could overflow, and the subtraction
        // cannot wrap because bytes never grows past the limit. With a limit of 100 and 90 bytes
        // held, a read of 10 is kept and one of 11 is refused.
        if (*n > settings.max_download - bytes.size()) {
            return tl::make_unexpected(fmt::format(
                "The update is larger than {} bytes. Refusing to install.", settings.max_download));
        }
        bytes.append(talvorn::bytes::as_text(std::span(buffer).first(*n)));
        if (progress.chunk) progress.chunk(*n);
    }

    // Checks the very buffer that is written below, so nothing can change between verification and
    // replacement.
    auto verified = platform::verify_minisign(*key, talvorn::bytes::as_bytes(bytes), signature);
    if (!verified) {
        return tl::make_unexpected(fmt::format(
            "The update's signature is not valid: {}. Refusing to install.", verified.error()));
    }
    // Means downloaded and verified, not installed: replacing the executable can still fail after
    // this.
    if (progress.finished) progress.finished();

    auto replaced = replace_executable(settings.executable, bytes);
    if (!replaced) {
        return tl::make_unexpected(
            fmt::format("Could not replace the launcher: {}", replaced.error()));
    }
    return {};
}

// A progress message of an install, as the page's updater reads it: {"event":<event>}, with
// "data":{<data_key>:<value, or null>} when there is a data key.
std::string progress_message(std::string_view event, std::string_view data_key = {},
                             std::optional<std::uint64_t> value = std::nullopt) {
    json::Writer w(false);
    w.begin_object();
    w.key("event");
    w.string(event);
    // For example, "Started" with "contentLength" and no value gives
    // {"event":"Started","data":{"contentLength":null}}, while "Finished" without a key gives
    // {"event":"Finished"}.
    if (!data_key.empty()) {
        w.key("data");
        w.begin_object();
        w.key(data_key);
        if (value) {
            w.uint(*value);
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_object();
    return std::move(*w.take());
}

}  // namespace

SelfUpdater::SelfUpdater(UpdaterSettings settings, std::function<void()> restart)
    : state_(std::make_shared<State>()) {
    state_->settings = std::move(settings);
    state_->restart = std::move(restart);
}

SelfUpdater::~SelfUpdater() = default;

// Blocks until the feed has answered or failed, and updates the stored update just as the
// background check does.
tl::expected<std::optional<UpdateInfo>, std::string> SelfUpdater::check_now() {
    return check_feed(*state_);
}

// Installs the update it is handed, whatever State holds, and does not call restart; that is left
// to the caller.
tl::expected<void, std::string> SelfUpdater::download_and_install_now(const UpdateInfo& update,
                                                                      const Progress& progress) {
    return install_update(state_->settings, update, progress);
}

// `done` gets an error, an empty optional for no update, or the update as JSON. It runs on the
// background thread, or on the caller's thread when that thread could not be started.
void SelfUpdater::check(
    std::function<void(tl::expected<std::optional<std::string>, std::string>)> done) {
    // Shared because two places may need the callback: the thread's function, and the failure
    // branch below, which could not use it had it been moved into the lambda.
    auto shared_done = std::make_shared<
        std::function<void(tl::expected<std::optional<std::string>, std::string>)>>(
        std::move(done));
    auto spawned =
        platform::spawn_background("updater: the update check", [state = state_, shared_done] {
            auto result = check_feed(*state);
            if (!result) return (*shared_done)(tl::make_unexpected(result.error()));
            if (!*result) return (*shared_done)(std::optional<std::string>());
            (*shared_done)(
                std::optional<std::string>((*result)->to_json(state->settings.current_version)));
        });
    if (!spawned) {
        (*shared_done)(tl::make_unexpected("Could not check for updates: " + spawned.error()));
    }
}

void SelfUpdater::download_and_install(platform::Channel progress,
                                       std::function<void(tl::expected<void, std::string>)> done) {
    // Copied out under the lock, so the mutex is free during the download and a later check cannot
    // alter the update being installed.
    std::optional<UpdateInfo> update;
    {
        std::lock_guard lock(state_->mutex);
        update = state_->found;
    }
    if (!update) {
        done(tl::make_unexpected(std::string("No update is known; check for updates first.")));
        return;
    }
    auto shared_done =
        std::make_shared<std::function<void(tl::expected<void, std::string>)>>(std::move(done));
    auto spawned = platform::spawn_background(
        "updater: the update install",
        [state = state_, update = std::move(*update), progress = std::move(progress), shared_done] {
            // The callbacks capture by reference, which holds because install_update calls them
            // only before it returns, while the channel and `p` are still alive.
            Progress p;
            p.started = [&](std::optional<std::uint64_t> length) {
                progress(progress_message("Started", "contentLength", length));
            };
            p.chunk = [&](std::uint64_t n) {
                progress(progress_message("Progress", "chunkLength", n));
            };
            p.finished = [&] { progress(progress_message("Finished")); };
            auto installed = install_update(state->settings, update, p);
            // Success is noted before the result is moved to the callback. The callback runs first
            // because a restart may end the process before the page hears the outcome.
            bool restart = installed.has_value();
            (*shared_done)(std::move(installed));
            if (restart && state->restart) state->restart();
        });
    if (!spawned) {
        (*shared_done)(tl::make_unexpected("Could not download the update: " + spawned.error()));
    }
}

// Gives the new file the old one's permission bits. The default mode of write_atomic is 0644,
// which has no execute bit, so a launcher with mode 0755 could no longer be started. If the old
// file's status cannot be read, nothing is written.
tl::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                   std::string_view bytes) {
    std::error_code error;
    const auto status = std::filesystem::status(executable, error);
    if (error) return tl::make_unexpected(os_error_text(error));
    return files::write_atomic(executable, bytes,
                               status.permissions() & std::filesystem::perms::mask);
}

}  // namespace talvorn::app
