#pragma once

// One process-wide lock per crash id, held around building, reading and deleting that crash's
// own files (its report bundle and `dump.zip`): the watcher building a bundle and a send reading
// or deleting it, or two sends of one crash, never overlap. Independent of `crash_state_lock`:
// a holder of an id lock may take `crash_state_lock` inside it, never the other way round, and
// holds no second id lock.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace talvorn::crash {

// Holds the lock of one crash id from construction until destruction (or `unlock`). Movable.
// Entries of ids nobody holds or waits for are dropped, so the table stays as small as the
// number of crashes being worked on.
class CrashIdLock {
  public:
    explicit CrashIdLock(std::string_view id);
    ~CrashIdLock();
    CrashIdLock(CrashIdLock&& other) noexcept;
    CrashIdLock& operator=(CrashIdLock&& other) noexcept;
    CrashIdLock(const CrashIdLock&) = delete;
    CrashIdLock& operator=(const CrashIdLock&) = delete;

    const std::string& id() const { return id_; }
    bool owns_lock() const { return entry_ != nullptr; }
    void unlock();

    struct Entry;

  private:
    std::string id_;
    std::shared_ptr<Entry> entry_;
};

// Takes the lock of a crash id, waiting while another thread holds it.
inline CrashIdLock lock_crash_id(std::string_view id) {
    return CrashIdLock(id);
}

}  // namespace talvorn::crash
