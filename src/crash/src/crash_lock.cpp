/*
 * Gives each crash id its own mutex, so work on one crash's files excludes other work on that
 * crash but not on others. Entries live in a shared table, count their users, and are erased when
 * the last one leaves.
 */
#include "talvorn/crash/crash_lock.hpp"

#include <map>
#include <utility>

namespace talvorn::crash {

struct CrashIdLock::Entry {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by the table's mutex
};

namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<CrashIdLock::Entry>, std::less<>> entries;
};

Table& table() {
    static Table instance;
    return instance;
}

}  // namespace

CrashIdLock::CrashIdLock(std::string_view id) : id_(id) {
    auto& t = table();
    {
        std::lock_guard guard(t.mutex);
        auto& slot = t.entries[id_];
        if (!slot) slot = std::make_shared<Entry>();
        // Counted before waiting, so the holder cannot erase the entry and let a newcomer create a
        // second mutex.
        ++slot->users;
        entry_ = slot;
    }
    // Taken after the table's mutex is released; otherwise one waiter would block every id.
    entry_->mutex.lock();
}

CrashIdLock::~CrashIdLock() {
    unlock();
}

CrashIdLock::CrashIdLock(CrashIdLock&& other) noexcept
    : id_(std::move(other.id_)), entry_(std::move(other.entry_)) {}

CrashIdLock& CrashIdLock::operator=(CrashIdLock&& other) noexcept {
    if (this != &other) {
        unlock();
        id_ = std::move(other.id_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void CrashIdLock::unlock() {
    // Makes a moved-from or already unlocked object harmless to destroy.
    if (!entry_) return;
    entry_->mutex.unlock();
    auto& t = table();
    std::lock_guard guard(t.mutex);
    if (--entry_->users == 0) {
        auto found = t.entries.find(id_);
        if (found != t.entries.end() && found->second == entry_) t.entries.erase(found);
    }
    entry_.reset();
}

}  // namespace talvorn::crash
