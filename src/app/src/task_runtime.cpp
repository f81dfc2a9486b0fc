/*
 * Runs short tasks on a fixed set of worker threads and blocking jobs on a pool that grows on
 * demand and shrinks after idling. A blocking job goes from submit to a pool thread, and its
 * outcome then travels through complete to the worker queue, so completion callbacks run on
 * workers. Each side has its own mutex, queue and stopping flag, while task ids come from one
 * shared counter. Shutdown ends the pool before the workers, because pool threads still post
 * completions as they finish.
 */
#include "talvorn/app/task_runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "talvorn/encoding/text.hpp"

namespace talvorn::app {

// A cancelled error ignores any message. For id 7 the text is "task 7 was cancelled"; a panic
// without a message comes from a thrown object not derived from std::exception.
std::string JoinError::to_string() const {
    if (kind == Kind::cancelled) return fmt::format("task {} was cancelled", id);
    if (!message) return fmt::format("task {} panicked", id);
    return fmt::format("task {} panicked with message {}", id, text::debug_quoted(*message));
}

struct TaskRuntime::Impl {
    struct Job {
        TaskId id = 0;
        std::function<void()> run;
        std::function<void(std::optional<JoinError>)> done;
    };

    // Zero is raised to one in both counts. With no workers posted tasks would never run, and with
    // a blocking limit of 0 the test alive < 0 could never start a thread.
    explicit Impl(RuntimeOptions opts) : options(opts) {
        if (options.workers == 0) options.workers = 1;
        if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
    }

    RuntimeOptions options;
    // Counts from 1, so a Job's default id of 0 never matches one handed out at the start.
    std::atomic<TaskId> next_id{1};

    // ---- worker threads -------------------------------------------------------------------
    std::mutex task_mutex;
    std::condition_variable task_cv;
    std::deque<std::function<void()>> tasks;
    bool workers_stopping = false;
    std::vector<std::thread> workers;

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(task_mutex);
            tasks.push_back(std::move(task));
        }
        task_cv.notify_one();
    }

    void worker_loop() {
        std::unique_lock lock(task_mutex);
        for (;;) {
            // The predicate is checked under the lock, so a task posted before the wait begins is
            // seen even though its notification found nobody waiting.
            task_cv.wait(lock, [&] { return !tasks.empty() || workers_stopping; });
            if (tasks.empty()) return;  // stopping, and everything queued has run
            auto task = std::move(tasks.front());
            tasks.pop_front();
            // The task runs unlocked: it may call post itself, and the mutex is not recursive.
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task that lets something escape has nobody to tell; the worker carries on.
            }
            task = nullptr;  // release what the task captured outside the lock
            lock.lock();
        }
    }

    // ---- blocking pool --------------------------------------------------------------------
    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    std::deque<Job> jobs;
    // Changed under pool_mutex, like alive, so submit can compare it with the queue length.
    std::size_t idle = 0;   // pool threads waiting for a job
    std::size_t alive = 0;  // pool threads not yet ended
    bool pool_stopping = false;
    // A list, because pool_loop keeps an iterator to its own thread and other threads come and go
    // meanwhile.
    std::list<std::thread> pool_threads;
    std::vector<std::list<std::thread>::iterator> ended;  // threads past their loop, to join

    // Moves the callback out of the job but leaves job.id readable. An empty callback would throw
    // when called, and worker_loop swallows that.
    void complete(Job& job, std::optional<JoinError> error) {
        post([done = std::move(job.done), error = std::move(error)]() mutable {
            done(std::move(error));
        });
    }

    void run_job(Job& job) {
        std::optional<JoinError> error;
        try {
            job.run();
        } catch (const std::exception& e) {
            error = JoinError{job.id, JoinError::Kind::panicked, std::string(e.what())};
        } catch (...) {
            error = JoinError{job.id, JoinError::Kind::panicked, std::nullopt};
        }
        // Drops the body's captures before the callback is queued, so they are already released
        // when the callback runs.
        job.run = nullptr;
        complete(job, std::move(error));
    }

    void pool_loop(std::list<std::thread>::iterator self) {
        std::unique_lock lock(pool_mutex);
        for (;;) {
            if (!jobs.empty()) {
                Job job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                run_job(job);
                lock.lock();
                continue;
            }
            // Tested after the queue, so a thread takes remaining jobs before it stops.
            if (pool_stopping) break;
            ++idle;
            const bool woken = pool_cv.wait_for(lock, options.blocking_keep_alive,
                                                [&] { return !jobs.empty() || pool_stopping; });
            --idle;
            // A false result means the time ran out with the queue still empty, so leaving here
            // abandons no job.
            if (!woken) break;  // idle for the whole keep-alive
        }
        --alive;
        ended.push_back(self);
    }

    // Takes the threads that have left their loop; the caller joins them outside the lock.
    std::list<std::thread> take_ended() {
        std::list<std::thread> out;
        for (auto it : ended)
            out.splice(out.end(), pool_threads, it);
        // Without this the next call would splice the same nodes again.
        ended.clear();
        return out;
    }

    TaskId submit(std::function<void()> run, std::function<void(std::optional<JoinError>)> done) {
        Job job{next_id.fetch_add(1), std::move(run), std::move(done)};
        const TaskId id = job.id;
        std::list<std::thread> finished;
        {
            std::unique_lock lock(pool_mutex);
            finished = take_ended();
            // A job arriving during shutdown is not queued; its callback still gets a cancelled
            // error through the workers.
            if (pool_stopping) {
                lock.unlock();
                complete(job, JoinError{id, JoinError::Kind::cancelled, std::nullopt});
                for (auto& t : finished)
                    t.join();
                return id;
            }
            jobs.push_back(std::move(job));
            // A notified thread counts as idle until it regains the lock, hence the comparison
            // with the queue length. With one idle thread, a first job gives 1 >= 1 and wakes it;
            // a second job arriving before it wakes gives 1 >= 2, so another thread is started if
            // the limit allows. At the limit the job waits for a running thread to loop back.
            if (idle >= jobs.size()) {
                // An idle thread is left for this job once each queued job has taken one.
                pool_cv.notify_one();
            } else if (alive < options.max_blocking_threads) {
                start_pool_thread();
            }
        }
        // Destroying a joinable std::thread terminates the process, so the collected threads must
        // be joined here.
        for (auto& t : finished)
            t.join();
        return id;
    }

    // Called with the pool lock held. When no thread can be started and the pool has none at
    // all, the newest job could never run: it is cancelled instead of waiting for ever.
    void start_pool_thread() {
        // The list node comes first because the thread needs its iterator. The new thread then
        // blocks on the pool lock held by submit, so its handle is stored and alive is raised
        // before its loop begins.
        auto it = pool_threads.emplace(pool_threads.end());
        try {
            *it = std::thread([this, it] { pool_loop(it); });
            ++alive;
        } catch (const std::system_error& e) {
            pool_threads.erase(it);
            std::fputs(
                fmt::format("commands: cannot start a worker thread: {}\n", e.what()).c_str(),
                stderr);
            // With other threads alive the job stays queued for one of them. Otherwise jobs.back()
            // is the job submit has just pushed under this same lock.
            if (alive == 0) {
                Job job = std::move(jobs.back());
                jobs.pop_back();
                complete(job, JoinError{job.id, JoinError::Kind::cancelled, std::nullopt});
            }
        }
    }

    // Running bodies are waited for, while queued jobs are cancelled and their callbacks still
    // delivered.
    void shutdown() {
        std::deque<Job> cancelled;
        std::list<std::thread> threads;
        {
            std::lock_guard lock(pool_mutex);
            pool_stopping = true;
            cancelled.swap(jobs);
        }
        pool_cv.notify_all();
        for (auto& job : cancelled)
            complete(job, JoinError{job.id, JoinError::Kind::cancelled, std::nullopt});
        {
            // No thread is started once stopping is set, so the list only shrinks from here.
            std::lock_guard lock(pool_mutex);
            threads.swap(pool_threads);
            ended.clear();
        }
        for (auto& t : threads)
            t.join();

        {
            // Set after the pool threads are joined, so the completions they posted are in the
            // queue and the workers drain them before returning.
            std::lock_guard lock(task_mutex);
            workers_stopping = true;
        }
        task_cv.notify_all();
        for (auto& t : workers)
            t.join();
    }
};

TaskRuntime::TaskRuntime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
    impl_->workers.reserve(impl_->options.workers);
    try {
        for (std::size_t i = 0; i < impl_->options.workers; ++i) {
            impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
        }
    } catch (...) {
        // Joins the workers that did start; destroying their joinable handles would otherwise
        // terminate the process.
        impl_->shutdown();
        throw;
    }
}

// Blocks until running bodies return and the queues are settled. It must not run on one of the
// runtime's own threads, as a thread cannot join itself.
TaskRuntime::~TaskRuntime() {
    impl_->shutdown();
}

// The task receives the same id the caller gets back. Unlike spawn_blocking, nothing reports an
// exception from it.
TaskId TaskRuntime::spawn(std::function<void(TaskId)> task) {
    const TaskId id = impl_->next_id.fetch_add(1);
    impl_->post([task = std::move(task), id] { task(id); });
    return id;
}

TaskId TaskRuntime::spawn_blocking(std::function<void()> job,
                                   std::function<void(std::optional<JoinError>)> done) {
    return impl_->submit(std::move(job), std::move(done));
}

// Uses up an id without queuing anything, so later spawns cannot be given the same one.
TaskId TaskRuntime::reserve_id() {
    return impl_->next_id.fetch_add(1);
}

// Counts busy and idle pool threads; one that has left its loop but awaits joining is no longer
// included.
std::size_t TaskRuntime::blocking_threads() const {
    std::lock_guard lock(impl_->pool_mutex);
    return impl_->alive;
}

}  // namespace talvorn::app
