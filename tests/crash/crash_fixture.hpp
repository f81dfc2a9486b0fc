#pragma once

// A data folder and a game's local application-data folder with crash folders in them, for the
// crash tests. Times are Unix seconds; the clock is fixed.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_env.hpp"
#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/crash/crash_state.hpp"

namespace talvorn::crash::test {

namespace fs = std::filesystem;

inline fs::file_time_type file_time(std::int64_t unix_seconds) {
    return std::chrono::time_point_cast<fs::file_time_type::duration>(
        std::chrono::file_clock::from_sys(
            std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

inline void set_time(const fs::path& path, std::int64_t unix_seconds) {
    fs::last_write_time(path, file_time(unix_seconds));
}

// A crash context document with the given elements (none left out when empty).
inline std::string context_xml(const std::string& elements) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FGenericCrashContext>\n"
           "<RuntimeProperties>\n" +
           elements + "\n</RuntimeProperties>\n</FGenericCrashContext>\n";
}

// .NET ticks of a Unix time.
inline std::string ticks_of(std::uint64_t unix_seconds) {
    return std::to_string(unix_epoch_ticks + unix_seconds * 10'000'000);
}

// A record as a scan makes it: the status, and nothing else.
inline Record record_of(CrashStatus status) {
    Record record;
    record.status = status;
    return record;
}

// What a child process left: its exit code (-1 when it did not exit normally) and what it wrote
// to standard error.
struct ChildResult {
    int exit_code = -1;
    std::string err;
};

// Runs `body` in a forked child whose files may not grow beyond `max_file_bytes` (writes past it
// fail with EFBIG, since SIGXFSZ is ignored); the child exits with the body's result.
inline ChildResult run_with_file_size_limit(std::uint64_t max_file_bytes,
                                            const std::function<int()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], 2);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{max_file_bytes, max_file_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(body());
    }
    ::close(pipe_fds[1]);
    ChildResult result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

struct CrashFixture {
    testing::IsolatedEnv env;
    testing::TempDir dir;
    fs::path local;  // the game's local application-data folder
    std::uint64_t now = 1'700'000'000;

    CrashFixture() : local(dir / "AppData/Local") { fs::create_directories(root(1)); }

    fs::path root(int which) const {
        return which == 1 ? local / "Duvivorar/Saved/Crashes"
                          : local /
                                "Packages/Microsoft.198377053870B_8wekyb3d8bbwe/LocalCache/Local/"
                                "Duvivorar/Saved/Crashes";
    }

    // A crash folder whose entries (a minidump stand-in and, when given, a context) and the
    // folder itself were last written at `written`.
    fs::path crash(const std::string& name, std::int64_t written,
                   const std::optional<std::string>& context = std::nullopt, int which = 1) {
        const fs::path folder = root(which) / name;
        testing::write_file(folder / "UEMinidump.dmp", "MDMP");
        set_time(folder / "UEMinidump.dmp", written);
        if (context) {
            testing::write_file(folder / crash_context_file, *context);
            set_time(folder / crash_context_file, written);
        }
        set_time(folder, written);
        return folder;
    }

    game::UnixClock clock() const {
        return [this] { return now; };
    }

    std::vector<std::string> scan() { return scan_new_crashes({local}, clock()); }

    fs::path state_file() const { return env.launcher_data() / crash_state_file; }
    fs::path reports() const { return env.launcher_data() / crash_reports_folder; }
};

}  // namespace talvorn::crash::test
