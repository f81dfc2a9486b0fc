#pragma once

// The staging side of the runtime install: a private folder inside the binaries folder that
// receives the archive's files before any of them is placed, and a small pool of threads that
// write the members there while hashing them, so that reading the archive, hashing and writing
// overlap.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn::game::detail {

// A fresh folder ".talvorn-staging-XXXXXXXX" in `parent`, removed with everything in it when the
// object goes (links inside are removed, never followed).
class StagingFolder {
  public:
    static tl::expected<StagingFolder, std::string> create(const std::filesystem::path& parent);
    ~StagingFolder();
    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// One member to stage.
struct StageJob {
    std::size_t index = 0;
    std::vector<std::uint8_t> bytes;
    std::filesystem::path file;  // where it is written
};

// The outcome of one job: the member's SHA-256 (lower-case hex) and size, or the I/O error text
// of writing its file.
struct StageResult {
    std::size_t index = 0;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> error;
};

// Writes and hashes staged members on worker threads. Results are handed back on the thread
// that calls `submit` and `drain` (the install's own thread, which owns the progress reports).
// The bytes of queued and running jobs are bounded: `submit` waits while they would pass
// `max_in_flight` (a single larger member runs alone).
class StagingPool {
  public:
    using OnDone = std::function<void(StageResult)>;

    StagingPool(unsigned workers, std::uint64_t max_in_flight);
    ~StagingPool();
    StagingPool(const StagingPool&) = delete;
    StagingPool& operator=(const StagingPool&) = delete;

    void submit(StageJob job, const OnDone& on_done);
    // Waits until every submitted job has finished.
    void drain(const OnDone& on_done);

  private:
    void work();
    void hand_back(std::unique_lock<std::mutex>& lock, const OnDone& on_done);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<StageJob> jobs_;
    std::vector<StageResult> results_;
    std::uint64_t in_flight_ = 0;
    std::size_t pending_ = 0;
    const std::uint64_t max_in_flight_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The number of staging workers for this machine: one fewer than its threads, 1 to 3.
unsigned staging_workers();

}  // namespace talvorn::game::detail
