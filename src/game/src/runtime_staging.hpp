#pragma once

// The staging side of the runtime install: a private folder inside the binaries folder that
// receives the archive's files before any of them is placed, and a small pool of threads that
// hash the members piece by piece as the archive is read and write them there, so that reading
// the archive, hashing and writing overlap while only a bounded number of bytes is in memory.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/platform/file_lock.hpp"

namespace talvorn::game::detail {

// The name every staging folder begins with.
inline constexpr std::string_view staging_prefix = ".talvorn-staging-";

// The lock file in a staging folder: held by the install (or recovery) that works in it.
inline std::filesystem::path staging_lock(const std::filesystem::path& folder) {
    return folder / "lock";
}

// A fresh folder ".talvorn-staging-XXXXXXXX" in `parent`, locked while the object lives so that
// the clean-up of stale staging folders passes over it, and removed with everything in it when
// the object goes (links inside are removed, never followed) unless it was kept.
//
// Layout: `files/<path>` holds the verified files not yet placed, by their path below the
// binaries folder; `record.json` the installed-runtime record to save once all are placed;
// `lock` the lock file.
class StagingFolder {
  public:
    static tl::expected<StagingFolder, std::string> create(const std::filesystem::path& parent);
    ~StagingFolder();
    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path files() const { return path_ / "files"; }
    std::filesystem::path record() const { return path_ / "record.json"; }

    // The folder outlives the object (a journal names it); the lock is still released.
    void keep() { kept_ = true; }

  private:
    StagingFolder(std::filesystem::path path, std::optional<platform::FileLock> lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    std::optional<platform::FileLock> lock_;
    bool kept_ = false;
};

// The outcome of one member: its SHA-256 (lower-case hex) and size, or the I/O error text of
// writing its file.
struct StageResult {
    std::size_t index = 0;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> error;
};

// Hashes members on worker threads, and writes those that have a file. The members are fed one
// after the other, each piece by piece (`begin`, `add` as often as needed, `end`); a worker takes
// a member as it begins and works through its pieces as they come, so several members are in work
// at once. Results are handed back on the thread that feeds the pool (the install's own thread,
// which owns the progress reports), inside `begin`, `add` and `drain`. The bytes of pieces given
// and not yet written are bounded: `add` waits while they would pass `max_in_flight`.
class StagingPool {
  public:
    using OnDone = std::function<void(StageResult)>;

    StagingPool(unsigned workers, std::uint64_t max_in_flight);
    ~StagingPool();
    StagingPool(const StagingPool&) = delete;
    StagingPool& operator=(const StagingPool&) = delete;

    // Starts a member; an empty `file` hashes it without writing it.
    void begin(std::size_t index, std::filesystem::path file, const OnDone& on_done);
    // The next piece of the member begun last.
    void add(std::span<const std::uint8_t> piece, const OnDone& on_done);
    // Ends the member begun last. An abandoned member (its reading failed) gives no result.
    void end(bool abandoned = false);
    // Waits until every member has been worked through.
    void drain(const OnDone& on_done);

  private:
    struct Member;
    void work();
    void hand_back(std::unique_lock<std::mutex>& lock, const OnDone& on_done);

    std::mutex mutex_;
    std::condition_variable work_ready_;  // a member begun, or a piece or end for one
    std::condition_variable progress_;    // a piece written or a member finished
    std::deque<std::shared_ptr<Member>> waiting_;
    std::shared_ptr<Member> open_;  // the member being fed
    std::vector<StageResult> results_;
    std::uint64_t in_flight_ = 0;
    std::size_t unfinished_ = 0;
    const std::uint64_t max_in_flight_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The number of staging workers for this machine: one fewer than its threads, 1 to 3.
unsigned staging_workers();

}  // namespace talvorn::game::detail
