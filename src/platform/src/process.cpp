/*
 * Starts other programs with fork and exec, and looks at the processes already running. Both ways
 * of starting build an Argv before forking and open a report pipe that closes by itself when exec
 * works, so the parent learns through read_report whether the program started and, if not, why.
 * spawn_detached then leaves the program to itself, while run_captured collects its output and
 * exit code within a time limit.
 */
#include "talvorn/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

namespace {

// Owns the strings of one command line and the null-terminated pointer array that execvp wants.
// The pointers lead into storage, so a copy would still point at the strings of the first object.
struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;

    explicit Argv(const Command& command) {
        storage.push_back(command.program.string());
        storage.insert(storage.end(), command.args.begin(), command.args.end());
        // Taken only once storage is complete: a later push_back could move the strings and leave
        // the pointers dangling.
        for (auto& s : storage)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

// In a forked child: apply folder and environment, exec, and on failure write errno to the
// report pipe. Only async-signal-safe calls once forked, except setenv, which is safe here
// because the child has one thread.
[[noreturn]] void exec_child(const Command& command, Argv& argv, int report_fd) {
    // Set before exec so that the program inherits them, replacing variables of the same name; a
    // PATH given here also steers execvp's search.
    for (const auto& [name, value] : command.env)
        ::setenv(name.c_str(), value.c_str(), 1);
    if (command.working_dir && ::chdir(command.working_dir->c_str()) != 0) {
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    ::execvp(argv.pointers[0], argv.pointers.data());
    // Reached only when exec failed. errno is saved first, since write may change it.
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

// The part of a command-line argument after its last "/" or "\\".
std::string_view file_name_of(std::string_view argument) {
    const std::size_t cut = argument.find_last_of("/\\");
    return cut == std::string_view::npos ? argument : argument.substr(cut + 1);
}

// Reads the child's exec report: 0 when exec succeeded (the pipe closed empty).
int read_report(int fd) {
    int e = 0;
    ssize_t n;
    do {
        // Returns on a report or once every write end is closed, so the caller must close its own
        // write end first or wait forever.
        n = ::read(fd, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

}  // namespace

tl::expected<void, std::string> spawn_detached(const Command& command) {
    Argv argv(command);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return tl::make_unexpected(os_error_text(errno));
    // The first child only starts a second one and leaves. The program is then no child of the
    // caller, which never has to wait for it and keeps no zombie.
    pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return tl::make_unexpected(os_error_text(e));
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        if (grandchild > 0) ::_exit(0);
        // Keep the player's program away from the launcher's signals and standard input.
        ::signal(SIGPIPE, SIG_DFL);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::close(null_fd);
        }
        exec_child(command, argv, report[1]);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int e = read_report(report[0]);
    if (e != 0) return tl::make_unexpected(os_error_text(e));
    return {};
}

tl::expected<CapturedRun, std::string> run_captured(const Command& command,
                                                    std::chrono::milliseconds limit) {
    Argv argv(command);
    int report[2], out[2], err[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return tl::make_unexpected(os_error_text(errno));
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return tl::make_unexpected(os_error_text(e));
    }
    pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        for (int fd : {report[0], report[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        return tl::make_unexpected(os_error_text(e));
    }
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::close(null_fd);
        }
        exec_child(command, argv, report[1]);
    }
    ::close(report[1]);
    ::close(out[1]);
    ::close(err[1]);
    int exec_error = read_report(report[0]);

    CapturedRun result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    // Both pipes are drained together, so a program that fills one while the other is idle does
    // not block. The loop ends when both reach end of file, at the deadline or on a poll error.
    while (open_count > 0) {
        // Whole milliseconds, rounded toward zero: with 0.6 ms left the count is 0 and the run
        // counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                // poll skips negative descriptors, and the cleanup after the loop closes only the
                // others.
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (exec_error != 0) return tl::make_unexpected(os_error_text(exec_error));
    if (timed_out) return tl::make_unexpected(std::string("timed out"));
    // A program killed by a signal gets 128 plus the signal's number, as in a shell: SIGTERM, 15,
    // gives 143.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> entries;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return entries;
    char buffer[4096];
    while (dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end != '\0') continue;
        std::string path = std::string("/proc/") + name + "/cmdline";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        // Kernel threads and zombies have an empty command line and are left out.
        if (n <= 0) continue;
        // Each argument ends at a NUL (the last one may end with what was read).
        std::string_view line(buffer, static_cast<std::size_t>(n));
        // "/usr/bin/java\0-jar\0" gives "/usr/bin/java" and "-jar", stored as "java" and "-jar".
        // With a single argument, second stays empty.
        const std::size_t first_end = line.find('\0');
        const std::string_view first = line.substr(0, first_end);
        if (first.empty()) continue;
        std::string_view second;
        if (first_end != std::string_view::npos) {
            second = line.substr(first_end + 1);
            second = second.substr(0, second.find('\0'));
        }
        entries.push_back({static_cast<int>(pid), std::string(file_name_of(first)),
                           std::string(file_name_of(second))});
    }
    ::closedir(proc);
    return entries;
}

bool process_exists(int pid) {
    // kill reads 0 and negative numbers as process groups, so they are refused here. Signal 0
    // delivers nothing and only checks; EPERM means the process exists but belongs to another
    // user.
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace talvorn::platform
