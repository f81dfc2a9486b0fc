/*
 * Reads a JSON update feed, decides whether it offers a newer version for this build's target, and
 * replaces the launcher's executable with the downloaded build once its signature verifies. A
 * check stores its find in found_, which mutex_ guards; an install starts from a copy of that
 * value, so a successful check has to come first. The two methods ending in _now block and return
 * their result, while check and download_and_install run them on detached threads and report
 * through callbacks. Downloaded bytes stay in memory until the signature has been verified, so a
 * rejected download never touches the executable.
 */
#include "talvorn/platform/self_updater.hpp"

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "talvorn/common/base64.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/common/http_client.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/platform/files.hpp"
#include "talvorn/platform/minisign.hpp"

namespace talvorn::platform {

namespace {

struct FeedBuild {
    std::string url;
    std::string signature;
};

// The parsed feed. The keys of platforms are target names, matched exactly against
// settings_.target, so one feed can serve several targets; notes and pub_date may be absent and
// are passed on that way.
struct Feed {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, FeedBuild> platforms;
};

}  // namespace

}  // namespace talvorn::platform

template <>
struct talvorn::json::Schema<talvorn::platform::FeedBuild> {
    using T = talvorn::platform::FeedBuild;
    static constexpr std::string_view name = "FeedBuild";
    static constexpr auto fields() {
        return std::make_tuple(json::required("url", &T::url),
                               json::required("signature", &T::signature));
    }
};

template <>
struct talvorn::json::Schema<talvorn::platform::Feed> {
    using T = talvorn::platform::Feed;
    static constexpr std::string_view name = "Feed";
    static constexpr auto fields() {
        return std::make_tuple(
            json::required("version", &T::version), json::optional("notes", &T::notes),
            json::optional("pub_date", &T::pub_date), json::required("platforms", &T::platforms));
    }
};

namespace talvorn::platform {

namespace {

// The numbers before the first "-", and the suffix after it (none without a "-").
struct VersionParts {
    std::vector<std::uint64_t> numbers;
    std::optional<std::string> suffix;
};

// Splits at the first dash, then reads each dot-separated piece up to its first non-digit.
// "1.10.0-beta.2" gives {1, 10, 0} with suffix "beta.2"; "1.4x.7" gives {1, 4, 7}; an empty piece
// or one starting with a letter counts as 0. At least one number is always pushed, even for empty
// text.
VersionParts split_version(std::string_view v) {
    VersionParts parts;
    std::size_t dash = v.find('-');
    if (dash != std::string_view::npos) parts.suffix = std::string(v.substr(dash + 1));
    // Without a dash the length is npos, which substr cuts to the end of the text, so the whole
    // version becomes the core.
    std::string_view core = v.substr(0, dash);
    while (true) {
        std::size_t dot = core.find('.');
        std::string_view piece = core.substr(0, dot);
        std::uint64_t n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so n * 10 + digit cannot wrap around. A number too large
            // for 64 bits keeps the digits read so far.
            if (n > (UINT64_MAX - digit) / 10) break;
            n = n * 10 + digit;
        }
        parts.numbers.push_back(n);
        if (dot == std::string_view::npos) break;
        core.remove_prefix(dot + 1);
    }
    return parts;
}

// A feed check is bounded as a whole by check_timeout. A download sets no total limit here, since
// its duration depends on size and connection; it gets read_timeout as its wait limit instead.
tl::expected<http::Client, std::string> make_client(const UpdaterSettings& s, bool download) {
    http::ClientOptions options;
    options.connect_timeout = s.check_timeout;
    options.wait_timeout = download ? s.read_timeout : s.check_timeout;
    if (!download) options.total_timeout = s.check_timeout;
    return http::Client::create(options);
}

}  // namespace

// True when a is strictly newer than b, with numbers compared from left to right, so "1.10" beats
// "1.9". Equal versions give false, which keeps an up-to-date launcher from being offered its own
// version.
bool is_newer_version(std::string_view a, std::string_view b) {
    VersionParts x = split_version(a);
    VersionParts y = split_version(b);
    std::size_t n = std::max(x.numbers.size(), y.numbers.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter version is padded with zeros, so "1.2" and "1.2.0" count as equal.
        std::uint64_t p = i < x.numbers.size() ? x.numbers[i] : 0;
        std::uint64_t q = i < y.numbers.size() ? y.numbers[i] : 0;
        if (p != q) return p > q;
    }
    // With equal numbers, a version without a suffix ranks above one with a suffix: "2.0.0" is
    // newer than "2.0.0-rc", not the reverse. Two suffixes are compared as plain text, so "rc" is
    // newer than "beta".
    if (!x.suffix && !y.suffix) return false;
    if (!x.suffix) return true;
    if (!y.suffix) return false;
    return *x.suffix > *y.suffix;
}

// Absent notes and dates are written as null rather than left out, so the page finds the same four
// keys in each answer. The download URL and signature are not included.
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

SelfUpdater::SelfUpdater(UpdaterSettings settings, std::function<void()> restart)
    : settings_(std::move(settings)), restart_(std::move(restart)) {}

// Returns an update, nullopt when there is nothing newer, or an error text. Both nullopt paths
// clear found_; the error paths leave an earlier find in place.
tl::expected<std::optional<UpdateInfo>, std::string> SelfUpdater::check_now() {
    auto client = make_client(settings_, false);
    if (!client) return tl::make_unexpected("Could not check for updates: " + client.error());
    http::Request request;
    request.url = settings_.feed_url;
    request.headers.push_back({"Accept", "application/json"});
    auto response = client->send(request);
    if (!response) {
        return tl::make_unexpected(
            fmt::format("Could not reach the update feed: {}", response.error().text));
    }
    // Status 204 means the feed has nothing to offer. It is handled before the range test below
    // because it lies within 200 to 299 but carries no body to parse.
    if (response->status() == 204) {
        std::lock_guard lock(mutex_);
        found_.reset();
        return std::nullopt;
    }
    if (response->status() < 200 || response->status() > 299) {
        return tl::make_unexpected(
            fmt::format("The update feed answered {}", http_status_text(response->status())));
    }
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
    if (feed->version.empty()) {
        return tl::make_unexpected(std::string("The update feed names no version"));
    }
    // Taken after the request and the parsing, so a slow feed does not block download_and_install,
    // which needs the same mutex to read found_.
    std::lock_guard lock(mutex_);
    if (!is_newer_version(feed->version, settings_.current_version)) {
        found_.reset();
        return std::nullopt;
    }
    auto build = feed->platforms.find(settings_.target);
    if (build == feed->platforms.end()) {
        return tl::make_unexpected(
            fmt::format("The update feed has no build for {}", settings_.target));
    }
    UpdateInfo info{feed->version, feed->notes, feed->pub_date, build->second.url,
                    build->second.signature};
    found_ = info;
    return info;
}

// Runs the install on the calling thread. The key and the signature encoding are checked before
// any request, so an install that could not be verified costs no download.
tl::expected<void, std::string> SelfUpdater::download_and_install_now(const UpdateInfo& update,
                                                                      const Progress& progress) {
    if (settings_.public_key.empty()) {
        return tl::make_unexpected(std::string(
            "This launcher was built without an update key, so no update can be verified. "
            "Refusing to install."));
    }
    auto key = parse_minisign_key_base64(settings_.public_key);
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

    auto client = make_client(settings_, true);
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
    // A declared length allows an oversized download to be refused before its body is read. It may
    // be missing, so the loop below also counts the bytes that really arrive.
    auto length = response->content_length();
    if (length && *length > settings_.max_download) {
        return tl::make_unexpected(fmt::format(
            "The update is larger than {} bytes. Refusing to install.", settings_.max_download));
    }
    // A missing or zero length is reported as unknown.
    if (progress.started) progress.started(length && *length > 0 ? length : std::nullopt);

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(length.value_or(0), settings_.max_download)));
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
        auto n = response->read(buffer);
        if (!n) {
            return tl::make_unexpected(
                fmt::format("Could not download the update: {}", n.error().text));
        }
        if (*n == 0) break;
        // bytes.size() never exceeds max_download, so the subtraction cannot wrap. With a limit of
        // 100 and 90 bytes held, a chunk of 10 is accepted and one of 11 is refused before it is
        // appended.
        if (*n > settings_.max_download - bytes.size()) {
            return tl::make_unexpected(
                fmt::format("The update is larger than {} bytes. Refusing to install.",
                            settings_.max_download));
        }
        bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
        if (progress.chunk) progress.chunk(*n);
    }

    auto verified = verify_minisign(
        *key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        signature);
    if (!verified) {
        return tl::make_unexpected(fmt::format(
            "The update's signature is not valid: {}. Refusing to install.", verified.error()));
    }
    // Reported once the download is verified but before the executable is replaced, so an error
    // can still follow it.
    if (progress.finished) progress.finished();

    auto replaced = replace_executable(settings_.executable, bytes);
    if (!replaced) {
        return tl::make_unexpected(
            fmt::format("Could not replace the launcher: {}", replaced.error()));
    }
    return {};
}

void SelfUpdater::check(
    std::function<void(tl::expected<std::optional<std::string>, std::string>)> done) {
    // The thread is detached and uses this, so the updater must outlive it. The callback runs on
    // that thread, not the caller's.
    std::thread([this, done = std::move(done)] {
        auto result = check_now();
        if (!result) return done(tl::make_unexpected(result.error()));
        if (!*result) return done(std::optional<std::string>());
        done(std::optional<std::string>((*result)->to_json(settings_.current_version)));
    }).detach();
}

void SelfUpdater::download_and_install(Channel progress,
                                       std::function<void(tl::expected<void, std::string>)> done) {
    std::optional<UpdateInfo> update;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock, so a check that runs during the download cannot change what is
        // being installed.
        update = found_;
    }
    if (!update) {
        // This answer comes on the calling thread, before the method returns; the later ones come
        // from the worker thread.
        done(tl::make_unexpected(std::string("No update is known; check for updates first.")));
        return;
    }
    std::thread([this, update = std::move(*update), progress = std::move(progress),
                 done = std::move(done)] {
        Progress p;
        p.started = [&](std::optional<std::uint64_t> length) {
            // Doubled braces are fmt's escape for literal ones: a length of 2048 gives
            // {"event":"Started","data":{"contentLength":2048}}.
            progress(fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})",
                                 length ? std::to_string(*length) : "null"));
        };
        p.chunk = [&](std::uint64_t n) {
            progress(fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", n));
        };
        p.finished = [&] { progress(R"({"event":"Finished"})"); };
        auto installed = download_and_install_now(update, p);
        bool restart = installed.has_value();
        // The result is delivered before the restart, which may end the process and with it the
        // chance to answer.
        done(std::move(installed));
        if (restart && restart_) restart_();
    }).detach();
}

tl::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                   std::string_view bytes) {
    std::error_code error;
    // The current permissions are read first and given to the new file, so it keeps its execute
    // bits. If they cannot be read, nothing is written.
    const auto status = std::filesystem::status(executable, error);
    if (error) return tl::make_unexpected(os_error_text(error));
    return files::write_atomic(executable, bytes,
                               status.permissions() & std::filesystem::perms::mask);
}

}  // namespace talvorn::platform
