#pragma once

// A value behind a mutex that stays refused once a thread failed while holding it: a holder that
// leaves by an exception (the value may be half changed) marks the lock poisoned, and every later
// `lock` answers `poisoned_lock_text` instead of the value. Nothing repairs it.

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace talvorn {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

template <class T>
class PoisonLock {
  public:
    PoisonLock() = default;
    explicit PoisonLock(T value) : value_(std::move(value)) {}
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    // Holds the lock for its lifetime. Dropped while an exception unwinds past it (one that
    // started after the lock was taken), it poisons the lock.
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), unwinding_(other.unwinding_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class PoisonLock;
        explicit Guard(PoisonLock* owner) : owner_(owner), unwinding_(std::uncaught_exceptions()) {}
        PoisonLock* owner_;
        int unwinding_;
    };

    // Waits for the lock. Error: `poisoned_lock_text` when an earlier holder failed inside (the
    // lock is not held then).
    tl::expected<Guard, std::string> lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            return tl::make_unexpected(std::string(poisoned_lock_text));
        }
        return Guard(this);
    }

    bool poisoned() const {
        std::lock_guard hold(mutex_);
        return poisoned_;
    }

  private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace talvorn
