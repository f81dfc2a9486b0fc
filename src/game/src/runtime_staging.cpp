/*
 * Takes the members of an archive from one feeding thread and hashes them on worker threads,
 * writing those that have a file into a private, locked folder. The feeder calls begin, add and
 * end for each member in turn; a worker picks the member up from a queue and works through its
 * pieces while more arrive. One mutex guards the queue, the pieces, the results and the counters,
 * and two condition variables carry the signals, one towards the workers and one back. Finished
 * results wait in a list until the feeder's next begin, add or drain passes them to its callback,
 * and drain must come last to collect the rest.
 */
#include "runtime_staging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/error_text.hpp"
#include "talvorn/common/hashing.hpp"

namespace talvorn::game::detail {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Shared by the feeder and one worker. The index and file are set before the member is queued and
// only read afterwards; the pieces and both flags change only under the pool's mutex.
struct StagingPool::Member {
    std::size_t index = 0;
    fs::path file;
    std::deque<std::vector<std::uint8_t>> pieces;
    bool ended = false;
    bool abandoned = false;
};

tl::expected<StagingFolder, std::string> StagingFolder::create(const fs::path& parent) {
    std::random_device random;
    std::error_code error;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate =
            parent / fmt::format("{}{:08x}", staging_prefix, static_cast<unsigned>(random()));
        // Returns false without an error when the name is already taken, so the loop draws
        // another. A real error, such as a missing parent, ends it at once.
        if (fs::create_directory(candidate, error)) {
            // A fresh folder of our own: nobody else can hold its lock.
            return StagingFolder(candidate,
                                 platform::FileLock::try_acquire(staging_lock(candidate)));
        }
        if (error) break;
    }
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return tl::make_unexpected(os_error_text(error));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)), kept_(other.kept_) {
    // An empty path marks the moved-from object, so its destructor leaves the folder to the new
    // owner.
    other.path_.clear();
}

StagingFolder::~StagingFolder() {
    if (path_.empty() || kept_) return;
    std::error_code ignored;
    // The lock is a member and so is released only after this body, which keeps the folder locked
    // while it is being deleted.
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
    }
    work_ready_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void StagingPool::work() {
    for (;;) {
        std::shared_ptr<Member> member;
        {
            std::unique_lock lock(mutex_);
            // A member may already have pieces, or even its end, by the time a worker gets to it.
            work_ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            member = std::move(waiting_.front());
            waiting_.pop_front();
        }
        StageResult result;
        result.index = member->index;
        std::unique_ptr<std::FILE, FileCloser> file;
        if (!member->file.empty()) {
            errno = 0;
            file.reset(std::fopen(member->file.c_str(), "wb"));
            if (!file) result.error = os_error_text(errno ? errno : EIO);
        }
        Sha256 hasher;
        for (;;) {
            std::vector<std::uint8_t> piece;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(
                    lock, [&] { return stopping_ || !member->pieces.empty() || member->ended; });
                if (stopping_) return;
                if (member->pieces.empty()) break;  // ended
                piece = std::move(member->pieces.front());
                member->pieces.pop_front();
            }
            // After an error the remaining pieces are still taken and subtracted from the bytes in
            // flight; otherwise the feeder could wait in add for ever.
            if (!result.error) {
                hasher.update(piece);
                result.size += piece.size();
                errno = 0;
                if (file &&
                    std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
                    result.error = os_error_text(errno ? errno : EIO);
                }
            }
            {
                std::lock_guard lock(mutex_);
                in_flight_ -= piece.size();
            }
            progress_.notify_all();
        }
        if (file) {
            errno = 0;
            // Closed by hand because buffered bytes may reach the disk only now, and a failure
            // here must count as a write error.
            if (std::fclose(file.release()) != 0 && !result.error) {
                result.error = os_error_text(errno ? errno : EIO);
            }
        }
        if (!result.error) result.sha256 = hasher.finish_hex();
        {
            std::lock_guard lock(mutex_);
            // Counted down for abandoned members too, in the same locked step that stores the
            // result, so drain never sees zero while a result is still to come.
            --unfinished_;
            if (!member->abandoned) results_.push_back(std::move(result));
        }
        progress_.notify_all();
    }
}

// Needs the lock held and returns with it held, but releases it around the callbacks so that
// workers go on. Callers must therefore check their conditions again afterwards.
void StagingPool::hand_back(std::unique_lock<std::mutex>& lock, const OnDone& on_done) {
    std::vector<StageResult> ready;
    ready.swap(results_);
    lock.unlock();
    for (auto& result : ready)
        on_done(std::move(result));
    lock.lock();
}

void StagingPool::begin(std::size_t index, fs::path file, const OnDone& on_done) {
    auto member = std::make_shared<Member>();
    member->index = index;
    member->file = std::move(file);
    std::unique_lock lock(mutex_);
    if (!results_.empty()) hand_back(lock, on_done);
    open_ = member;
    ++unfinished_;
    waiting_.push_back(std::move(member));
    lock.unlock();
    // Wakes every worker, since some wait for a new member and others for pieces of their own;
    // waking just one could pick the wrong one.
    work_ready_.notify_all();
}

void StagingPool::add(std::span<const std::uint8_t> piece, const OnDone& on_done) {
    if (piece.empty()) return;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!results_.empty()) {
            hand_back(lock, on_done);
            continue;
        }
        // A piece larger than the bound alone is let through when nothing else is in flight.
        if (in_flight_ == 0 || in_flight_ + piece.size() <= max_in_flight_) break;
        progress_.wait(lock);
    }
    in_flight_ += piece.size();
    open_->pieces.emplace_back(piece.begin(), piece.end());
    lock.unlock();
    work_ready_.notify_all();
}

void StagingPool::end(bool abandoned) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return;
        open_->ended = true;
        open_->abandoned = abandoned;
        open_.reset();
    }
    work_ready_.notify_all();
}

void StagingPool::drain(const OnDone& on_done) {
    // A member still open would never finish and the wait below would not end, so it is closed as
    // abandoned.
    end(true);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!results_.empty()) {
            hand_back(lock, on_done);
            continue;
        }
        if (unfinished_ == 0) return;
        progress_.wait(lock);
    }
}

unsigned staging_workers() {
    // May be 0 when the count is unknown, which gives 1 worker; 3 threads give 2, and 4 or more
    // give 3.
    unsigned threads = std::thread::hardware_concurrency();
    if (threads <= 2) return 1;
    return std::min(threads - 1, 3u);
}

}  // namespace talvorn::game::detail
