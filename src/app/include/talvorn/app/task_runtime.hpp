#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace talvorn::app {

// Numeric id of a task of the runtime, unique within one runtime, counting from 1.
using TaskId = std::uint64_t;

// Why a blocking job did not complete normally: it was never run (the runtime shut down before
// a thread took it) or it stopped on a fault (an exception escaped it).
struct JoinError {
    enum class Kind { cancelled, panicked };
    TaskId id = 0;
    Kind kind = Kind::panicked;
    // The fault's message (`what()` of a std::exception); none for other thrown values.
    std::optional<std::string> message;

    // "task 7 was cancelled", "task 7 panicked", or "task 7 panicked with message \"boom\"" (the
    // message quoted with `"` and `\` escaped and control characters written as escapes).
    std::string to_string() const;
};

struct RuntimeOptions {
    // Threads that run tasks. Tasks only read arguments and hand answers on, so few suffice.
    std::size_t workers = 2;
    // Upper bound of the blocking pool; past it, jobs wait in order for a free thread.
    std::size_t max_blocking_threads = 512;
    // A pool thread that has found no job for this long ends.
    std::chrono::milliseconds blocking_keep_alive{10'000};
};

// The asynchronous runtime of the command layer: a few worker threads that run short tasks, and a
// blocking pool that starts one more thread whenever a job arrives and no pool thread is idle,
// so a job that blocks for minutes (an install) never delays one that takes a moment (a poll).
// Idle pool threads end after the keep-alive.
//
// Every member may be called from any thread, tasks and jobs included. Destruction cancels the
// blocking jobs no thread has taken yet (their completions see JoinError::Kind::cancelled), waits
// for the running ones, then runs every task still queued (completions included) and joins all
// threads; it must not run on a thread of this runtime.
class TaskRuntime {
  public:
    explicit TaskRuntime(RuntimeOptions options = {});
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues `task` for a worker thread and answers its id; the task receives its own id.
    // Anything the task throws is dropped (the task is meant to catch what it cares about).
    TaskId spawn(std::function<void(TaskId)> task);

    // Runs `job` on the blocking pool, then `done` on a worker thread with the outcome: none
    // when the job returned, else the JoinError (the job threw, or was cancelled). Answers the
    // job's id. `done` runs exactly once.
    TaskId spawn_blocking(std::function<void()> job,
                          std::function<void(std::optional<JoinError>)> done);

    // The same with the job's value handed to `done`.
    template <class T>
    TaskId spawn_blocking(std::function<T()> job,
                          std::function<void(tl::expected<T, JoinError>)> done) {
        auto slot = std::make_shared<std::optional<T>>();
        return spawn_blocking(
            std::function<void()>([slot, job = std::move(job)] { slot->emplace(job()); }),
            std::function<void(std::optional<JoinError>)>(
                [slot, done = std::move(done)](std::optional<JoinError> error) {
                    if (error) {
                        done(tl::make_unexpected(std::move(*error)));
                    } else {
                        done(std::move(**slot));
                    }
                }));
    }

    // A fresh id from the runtime's sequence, for work that runs outside it but is described
    // like its tasks.
    TaskId reserve_id();

    // Threads of the blocking pool right now (running or idle).
    std::size_t blocking_threads() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvorn::app
