#include "runtime_staging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"

namespace talvorn::game::detail {

namespace fs = std::filesystem;

namespace {

// Hashing and writing go in pieces of this size, so each piece is written while it is still in
// the cache from hashing it.
constexpr std::size_t stage_piece = 256 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

StageResult stage_member(StageJob& job) {
    StageResult result;
    result.index = job.index;
    result.size = job.bytes.size();
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(job.file.c_str(), "wb"));
    if (!file) {
        result.error = os_error_text(errno ? errno : EIO);
        return result;
    }
    Sha256 hasher;
    std::span<const std::uint8_t> rest(job.bytes);
    while (!rest.empty()) {
        auto piece = rest.first(std::min(rest.size(), stage_piece));
        hasher.update(piece);
        errno = 0;
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
            result.error = os_error_text(errno ? errno : EIO);
            return result;
        }
        rest = rest.subspan(piece.size());
    }
    errno = 0;
    if (std::fclose(file.release()) != 0) {
        result.error = os_error_text(errno ? errno : EIO);
        return result;
    }
    result.sha256 = hasher.finish_hex();
    return result;
}

}  // namespace

tl::expected<StagingFolder, std::string> StagingFolder::create(const fs::path& parent) {
    std::random_device random;
    std::error_code error;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = parent / fmt::format(".talvorn-staging-{:08x}", random());
        if (fs::create_directory(candidate, error)) return StagingFolder(std::move(candidate));
        if (error) break;
    }
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return tl::make_unexpected(os_error_text(error));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

StagingFolder::~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

StagingPool::StagingPool(unsigned workers, std::uint64_t max_in_flight)
    : max_in_flight_(max_in_flight) {
    workers = std::max(workers, 1u);
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        threads_.emplace_back([this] { work(); });
}

StagingPool::~StagingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    work_ready_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void StagingPool::work() {
    for (;;) {
        StageJob job;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        StageResult result;
        try {
            result = stage_member(job);
        } catch (const std::exception& e) {
            result.index = job.index;
            result.error = e.what();
        }
        const std::uint64_t size = job.bytes.size();
        std::vector<std::uint8_t>().swap(job.bytes);
        {
            std::lock_guard lock(mutex_);
            in_flight_ -= size;
            --pending_;
            results_.push_back(std::move(result));
        }
        job_done_.notify_all();
    }
}

void StagingPool::hand_back(std::unique_lock<std::mutex>& lock, const OnDone& on_done) {
    std::vector<StageResult> ready;
    ready.swap(results_);
    lock.unlock();
    for (auto& result : ready)
        on_done(std::move(result));
    lock.lock();
}

void StagingPool::submit(StageJob job, const OnDone& on_done) {
    const std::uint64_t size = job.bytes.size();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!results_.empty()) {
            hand_back(lock, on_done);
            continue;
        }
        if (in_flight_ == 0 || in_flight_ + size <= max_in_flight_) break;
        job_done_.wait(lock);
    }
    in_flight_ += size;
    ++pending_;
    jobs_.push_back(std::move(job));
    lock.unlock();
    work_ready_.notify_one();
}

void StagingPool::drain(const OnDone& on_done) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!results_.empty()) {
            hand_back(lock, on_done);
            continue;
        }
        if (pending_ == 0) return;
        job_done_.wait(lock);
    }
}

unsigned staging_workers() {
    unsigned threads = std::thread::hardware_concurrency();
    if (threads <= 2) return 1;
    return std::min(threads - 1, 3u);
}

}  // namespace talvorn::game::detail
