/*
 * Starts real child processes with fork and exec and keeps a process-wide set of their pids behind
 * a mutex. The constructor registers a pid once the fork succeeds, then polls the platform's
 * process list until the child appears under the expected name; the destructor kills, reaps and
 * unregisters it. own_child_processes filters that same process list by the set.
 */
#include "support/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "talvorn/platform/process.hpp"

namespace talvorn::testing {

namespace {

// Cuts at the last separator of either kind, so "C:\Games\a.exe" gives "a.exe"; text without a
// separator comes back whole.
std::string file_name_of(const std::string& argument) {
    const std::size_t cut = argument.find_last_of("/\\");
    return cut == std::string::npos ? argument : argument.substr(cut + 1);
}

std::mutex& children_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<pid_t>& children() {
    static std::set<pid_t> pids;
    return pids;
}

void forget(pid_t pid) {
    std::lock_guard guard(children_mutex());
    children().erase(pid);
}

}  // namespace

std::vector<platform::ProcessEntry> own_child_processes() {
    auto list = platform::list_processes();
    std::lock_guard guard(children_mutex());
    std::erase_if(list, [](const platform::ProcessEntry& entry) {
        return !children().contains(static_cast<pid_t>(entry.pid));
    });
    return list;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, std::vector<std::string> argv,
                           std::string shown) {
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    // execv needs a null-terminated array. The pointers refer to the strings inside argv, so argv
    // must not change before the exec.
    pointers.push_back(nullptr);
    int fds[2];
    if (argv.empty() || ::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(program.c_str(), pointers.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
    // After a failed fork pid_ stays negative, so the destructor closes the pipe and signals
    // nothing.
    if (pid_ < 0) return;
    {
        std::lock_guard guard(children_mutex());
        children().insert(pid_);
    }

    const std::string name = shown.empty() ? file_name_of(argv[0]) : shown;
    // Bounded only so that a broken child cannot hang the suite; the wait ends on the condition.
    for (int attempt = 0; attempt < 4000 && !listed_; ++attempt) {
        const auto list = platform::list_processes();
        listed_ = std::any_of(list.begin(), list.end(), [&](const platform::ProcessEntry& entry) {
            return entry.pid == pid_ && entry.name == name;
        });
        if (listed_) break;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // Once reaped, the pid may be given to an unrelated process, so it must leave the set.
            forget(pid_);
            pid_ = -1;  // ended and reaped: nothing left to kill
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ChildProcess::~ChildProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        forget(pid_);
    }
}

}  // namespace talvorn::testing
