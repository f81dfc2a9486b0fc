// A driver, not a Google Benchmark: starts the windowed launcher (with the shell's test page) a
// few times in a fresh HOME and XDG folders and reports
//   - the time from the process start (just before exec) to the first answered page command,
//   - the resident memory of the launcher process, and of it with its WebKit helper processes,
//     once the page is shown.
// Without a display it runs itself again under xvfb-run.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/app/window.hpp"
#include "talvorn/pages/test_pages.hpp"
#include "talvorn/platform/web_shell.hpp"

namespace {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The launcher and every process below it.
long tree_rss_kb(int root) {
    long total = rss_kb(root);
    std::vector<int> level{root};
    while (!level.empty()) {
        std::vector<int> next;
        DIR* proc = ::opendir("/proc");
        while (dirent* e = proc ? ::readdir(proc) : nullptr) {
            int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            int ppid = parent_of(pid);
            if (std::find(level.begin(), level.end(), ppid) != level.end()) {
                total += rss_kb(pid);
                next.push_back(pid);
            }
        }
        if (proc) ::closedir(proc);
        level = next;
    }
    return total;
}

int child(long long t0) {
    talvorn::app::WindowStart start;
    start.args = {"window_startup"};
    start.pages = &talvorn::pages::test_pages();
    static talvorn::platform::WebShell* shell = nullptr;
    static bool answered = false;
    start.commands = [t0](talvorn::AppHandlePtr, std::shared_ptr<talvorn::app::Pending>) {
        return [t0](const std::string& name, nlohmann::json, talvorn::platform::Reply reply) {
            if (name != "test_mode") return false;
            reply({true, "false"});
            if (!answered) {
                answered = true;
                std::printf("first-answer-ms %.1f\n", (now_ns() - t0) / 1e6);
                std::fflush(stdout);
                // Let the page settle, then measure and close.
                std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    std::printf("rss-kb %ld %ld\n", rss_kb(::getpid()), tree_rss_kb(::getpid()));
                    std::fflush(stdout);
                    talvorn::platform::post_to_main_loop([] { shell->quit(); });
                }).detach();
            }
            return true;
        };
    };
    start.on_started = [](talvorn::platform::WebShell& s, talvorn::AppHandlePtr) { shell = &s; };
    return talvorn::app::run_windowed(std::move(start));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atoll(argv[2]));
    if (!std::getenv("DISPLAY")) {
        ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", argv[0],
                 static_cast<char*>(nullptr));
        std::perror("xvfb-run");
        return 1;
    }
    namespace fs = std::filesystem;
    const int runs = 5;
    std::vector<double> firsts;
    std::vector<long> rss, tree;
    for (int i = 0; i < runs; ++i) {
        char tmpl[] = "/tmp/talvorn-bench-XXXXXX";
        fs::path root = ::mkdtemp(tmpl);
        for (auto [name, dir] : {std::pair{"HOME", "home"},
                                 {"XDG_DATA_HOME", "data"},
                                 {"XDG_CONFIG_HOME", "config"},
                                 {"XDG_CACHE_HOME", "cache"},
                                 {"XDG_RUNTIME_DIR", "runtime"}}) {
            fs::create_directories(root / dir);
            fs::permissions(root / dir, fs::perms::owner_all, fs::perm_options::replace);
            ::setenv(name, (root / dir).c_str(), 1);
        }
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("NO_AT_BRIDGE", "1", 1);
        int pipefd[2];
        if (::pipe(pipefd) != 0) return 1;
        long long t0 = now_ns();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipefd[1], 1);
            ::close(pipefd[0]);
            std::string t = std::to_string(t0);
            ::execl(argv[0], argv[0], "--child", t.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipefd[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        ::close(pipefd[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        fs::remove_all(root);
        double first = 0;
        long own = 0, all = 0;
        std::istringstream lines(out);
        std::string word;
        while (lines >> word) {
            if (word == "first-answer-ms") lines >> first;
            if (word == "rss-kb") lines >> own >> all;
        }
        if (first <= 0 || own <= 0) {
            std::fprintf(stderr, "run %d gave no figures: %s\n", i, out.c_str());
            return 1;
        }
        firsts.push_back(first);
        rss.push_back(own);
        tree.push_back(all);
    }
    std::sort(firsts.begin(), firsts.end());
    std::sort(rss.begin(), rss.end());
    std::sort(tree.begin(), tree.end());
    std::printf(
        "window start to first answered command: median %.1f ms (min %.1f, max %.1f, %d runs)\n",
        firsts[runs / 2], firsts.front(), firsts.back(), runs);
    std::printf(
        "launcher RSS with the page shown: median %.1f MiB; with its WebKit processes %.1f MiB\n",
        rss[runs / 2] / 1024.0, tree[runs / 2] / 1024.0);
    return 0;
}
