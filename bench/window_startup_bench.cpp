// A driver, not a Google Benchmark: starts the windowed launcher a few times in fresh HOME and
// XDG folders, alternating the shell's test page (the reference) and the launcher's own page,
// and reports for each
//   - the time from the process start (just before exec) to the first answered page command,
//   - the time to the first paint of the page, read off the screen: the first capture of the
//     window's area that shows more than one flat colour,
//   - whether any capture was light (most of the window bright) before or after that paint, and
//     the colour the first painted capture is mostly made of,
//   - the resident memory of the launcher, and of it with its WebKit helper processes, once the
//     page is shown;
// and the Brotli size of the embedded launcher page beside React 19 alone, compressed the same
// way in the same run. Without a display it runs itself again under xvfb-run.

#include <brotli/encode.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "talvorn/app/command_table.hpp"
#include "talvorn/app/window.hpp"
#include "talvorn/pages/product_pages.hpp"
#include "talvorn/pages/test_pages.hpp"
#include "talvorn/platform/web_shell.hpp"
#include "window_screen.hpp"

namespace {

namespace fs = std::filesystem;

// The area the watcher captures. It has to fit inside the 1280x800 screen that main asks xvfb-run
// for, because XGetImage fails for a rectangle that reaches past the root window. The child is not
// told these numbers.
constexpr int window_width = 1000;
constexpr int window_height = 680;

// Reads the same steady clock as watch_screen, so a start time from here can be subtracted from
// its capture times. On Linux that clock is shared by all processes, which lets the child measure
// from the parent's t0.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Resident memory in KiB, from a line such as "VmRSS:   123456 kB": the offset 6 skips the label
// and atol skips the blanks. A process that has already gone has no such line and gives 0, so it
// adds nothing to a sum.
long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Parent's pid from /proc/<pid>/stat, or -1 if the process ended before it could be read.
int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'. For "42 (a) b) S 7 ..." the text from close + 2 is "S 7 ...",
    // which gives 7.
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
    // Walks the process tree one generation at a time: each pass over /proc collects the children
    // of the previous level, and a pass that finds none ends the loop. Pages shared between
    // processes are counted once for each process that has them resident, so the sum can exceed
    // the memory really used.
    long total = rss_kb(root);
    std::vector<int> level{root};
    while (!level.empty()) {
        std::vector<int> next;
        DIR* proc = ::opendir("/proc");
        while (dirent* e = proc ? ::readdir(proc) : nullptr) {
            int pid = std::atoi(e->d_name);
            // Names that are not numbers, such as "self" or "meminfo", turn into 0 here and are
            // skipped.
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

// ---- the launcher, in the child ---------------------------------------------------------------

// Prints the first answer's time, then after the page has settled the memory, and closes.
struct FirstAnswer {
    // The parent's clock reading from just before the fork, not the time at which this process
    // began running its own code.
    long long t0;
    bool answered = false;
    talvorn::platform::WebShell* shell = nullptr;

    // Later calls do nothing, so only the first answer is timed and only one closing thread is
    // started.
    void note() {
        if (answered) return;
        answered = true;
        std::printf("first-answer-ms %.1f\n", (now_ns() - t0) / 1e6);
        // Stdout is a pipe here and therefore fully buffered; the flush hands the line to the
        // parent at once.
        std::fflush(stdout);
        // The wait happens on its own thread so that the page can go on loading and painting
        // meanwhile. The thread is detached and keeps `this`, so the object must outlive it.
        std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            std::printf("rss-kb %ld %ld\n", rss_kb(::getpid()), tree_rss_kb(::getpid()));
            std::fflush(stdout);
            // Quitting goes through the main loop rather than being called from this thread.
            // `shell` is read only when that task runs, so on_started must have set it by then.
            talvorn::platform::post_to_main_loop([this] { shell->quit(); });
        }).detach();
    }
};

// Runs the windowed launcher with one of the two pages and hooks the first answered command, whose
// note() prints the figures and later closes the window.
int child(bool launcher_page, long long t0) {
    // Static, so the capture-less lambdas below can name it and the detached thread's pointer
    // stays valid after this function returns.
    static FirstAnswer first{t0};
    talvorn::app::WindowStart start;
    start.args = {"window_startup"};
    start.pages = launcher_page ? &talvorn::pages::product_pages() : &talvorn::pages::test_pages();
    if (launcher_page) {
        // The application's own commands; the first answer to any of the page's start calls.
        start.commands = [](talvorn::AppHandlePtr app,
                            std::shared_ptr<talvorn::app::Pending> pending) {
            talvorn::app::CommandSeams seams;
            seams.pending = std::move(pending);
            auto handler = talvorn::app::app_command_handler(app, seams);
            // Passes each call on to the application's handler with the same name and arguments
            // and returns its result unchanged; only the reply is wrapped, to notice the first
            // answer.
            return [handler](const std::string& name, nlohmann::json args,
                             talvorn::platform::Reply reply) {
                return handler(name, std::move(args),
                               [reply = std::move(reply)](talvorn::platform::CallAnswer answer) {
                                   // Posted, so note() runs on the main loop whichever thread
                                   // delivers the answer, and `answered` needs no lock.
                                   talvorn::platform::post_to_main_loop([] { first.note(); });
                                   reply(std::move(answer));
                               });
            };
        };
    } else {
        start.commands = [](talvorn::AppHandlePtr, std::shared_ptr<talvorn::app::Pending>) {
            return [](const std::string& name, nlohmann::json, talvorn::platform::Reply reply) {
                if (name != "test_mode") return false;
                reply({true, "false"});
                first.note();
                return true;
            };
        };
    }
    start.on_started = [](talvorn::platform::WebShell& s, talvorn::AppHandlePtr) {
        first.shell = &s;
    };
    return talvorn::app::run_windowed(std::move(start));
}

// Figures of one start: the answer time in milliseconds, and both memory values in KiB as the
// child prints them. report turns the memory into MiB.
struct Run {
    double first_answer = 0;
    talvorn::bench::ScreenWatch screen;
    long rss = 0;
    long tree = 0;
};

// Starts this executable as a child in fresh folders, watches the screen while it runs, and
// gathers what it prints into `run`. Returns false if the pipe cannot be made or the figures do
// not pass the check at the end.
bool run_once(const char* self, bool launcher_page, Run& run) {
    char tmpl[] = "/tmp/talvorn-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    for (auto [name, dir] : {std::pair{"HOME", "home"},
                             {"XDG_DATA_HOME", "data"},
                             {"XDG_CONFIG_HOME", "config"},
                             {"XDG_CACHE_HOME", "cache"},
                             {"XDG_RUNTIME_DIR", "runtime"}}) {
        fs::create_directories(root / dir);
        // Owner-only rights, as the XDG rules demand of the runtime folder. The variables are set
        // in this process before the fork, and the child inherits them through exec.
        fs::permissions(root / dir, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv(name, (root / dir).c_str(), 1);
    }
    int pipefd[2];
    if (::pipe(pipefd) != 0) return false;
    std::atomic<bool> done{false};
    // Read before the fork, so the cost of the fork and exec is part of both measured times.
    long long t0 = now_ns();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        std::string t = std::to_string(t0);
        ::execl(self, self, "--child", launcher_page ? "launcher" : "test", t.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    talvorn::bench::ScreenWatch screen;
    // Started after the fork, so the child is not copied from a process with a second thread,
    // where a lock held by that thread could block the allocation before exec.
    std::thread watcher(
        [&] { screen = talvorn::bench::watch_screen(t0, window_width, window_height, done); });
    std::string out;
    char buf[256];
    ssize_t n;
    // Ends when the last copy of the pipe's write end is closed, which is why the parent closes
    // its own copy first.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Set only once the child is gone, so the captures cover the window's whole life. `screen` is
    // written by the watcher thread and may be read only after the join.
    done = true;
    watcher.join();
    fs::remove_all(root);
    std::istringstream lines(out);
    std::string word;
    // Picks the figures out by their labels and steps over other words. "first-answer-ms 412.3"
    // followed by "rss-kb 180000 420000" gives 412.3, 180000 and 420000.
    while (lines >> word) {
        if (word == "first-answer-ms") lines >> run.first_answer;
        if (word == "rss-kb") lines >> run.rss >> run.tree;
    }
    run.screen = screen;
    if (run.first_answer <= 0 || run.rss <= 0 || screen.first_paint_ms < 0) {
        std::fprintf(stderr, "a run of the %s page gave no figures: %s\n",
                     launcher_page ? "launcher" : "test", out.c_str());
        return false;
    }
    return true;
}

// Sorts its own copy, so the caller's order is kept. Five values give the third smallest; an even
// count gives the upper of the two middle ones. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Prints one summary line for a page. `runs` must not be empty, since the medians and minimums
// need a value.
void report(const char* what, const std::vector<Run>& runs) {
    std::vector<double> answers, paints, rss, tree;
    int light = 0, captures = 0;
    std::map<std::string, int> colours;
    for (const auto& r : runs) {
        answers.push_back(r.first_answer);
        paints.push_back(r.screen.first_paint_ms);
        rss.push_back(r.rss / 1024.0);
        tree.push_back(r.tree / 1024.0);
        light += r.screen.light_captures;
        captures += r.screen.captures;
        // Counts runs by first painted colour, printed for example as "#101010 x4, #ffffff x1", so
        // a run that differs stands out.
        ++colours[r.screen.first_paint_colour];
    }
    std::string painted;
    for (const auto& [colour, count] : colours)
        painted += (painted.empty() ? "" : ", ") + colour + " x" + std::to_string(count);
    std::printf(
        "%s: first answer median %.1f ms (min %.1f), first paint median %.1f ms (min %.1f); "
        "first painted colour %s; light captures %d of %d; RSS %.1f MiB, with WebKit %.1f MiB\n",
        what, median(answers), *std::min_element(answers.begin(), answers.end()), median(paints),
        *std::min_element(paints.begin(), paints.end()), painted.c_str(), light, captures,
        median(rss), median(tree));
}

// ---- the page's size --------------------------------------------------------------------------

std::size_t brotli_size(const std::string& bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
    // In and out: the room in the buffer before the call, the compressed length after it.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, out.data())) {
        // With 0 the caller leaves the comparison with React out of its line.
        return 0;
    }
    return size;
}

void report_page_size() {
    const auto& pages = talvorn::pages::product_pages();
    std::size_t total = 0;
    std::string parts;
    for (const auto& file : pages.files()) {
        // These bytes are already compressed in the executable, so their sizes are summed as they
        // are.
        total += file.compressed.size();
        parts += (parts.empty() ? "" : ", ") + std::string(file.path) + " " +
                 std::to_string(file.compressed.size());
    }
    // A reference compressed the same way in the same run: React 19's production files as its
    // packages publish them (not minified, so larger than React's share of the page's script).
    std::string react;
    for (const char* file :
         {"react/cjs/react.production.js", "react-dom/cjs/react-dom-client.production.js",
          "react-dom/cjs/react-dom.production.js", "scheduler/cjs/scheduler.production.js"}) {
        // A file that cannot be opened adds nothing. If none can be, the reference size stays 0
        // and no ratio is printed.
        std::ifstream in(fs::path(TALVORN_UI_MODULES) / file, std::ios::binary);
        react +=
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const std::size_t react_size = react.empty() ? 0 : brotli_size(react);
    // KB means 1000 bytes here, unlike the MiB figures in report.
    std::printf("embedded launcher page, Brotli: %.1f KB in %zu files (%s bytes)", total / 1000.0,
                pages.files().size(), parts.c_str());
    if (react_size) {
        std::printf("; React 19's published production files %.1f KB; page / React = %.2f",
                    react_size / 1000.0, static_cast<double>(total) / react_size);
    }
    // Printed for the reader only; the exit code does not depend on it.
    std::printf("; budget 200 KB\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: a started child must open its window and not begin a measurement of its
    // own.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        return child(std::strcmp(argv[2], "launcher") == 0, std::atoll(argv[3]));
    }
    // xvfb-run sets DISPLAY, so the restarted program skips this block. The screen is larger than
    // the captured area, and -br makes its background black so that an empty screen is not counted
    // as light. execlp returns only if it failed.
    if (!std::getenv("DISPLAY")) {
        ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -br", argv[0],
                 static_cast<char*>(nullptr));
        std::perror("xvfb-run");
        return 1;
    }
    report_page_size();
    if (talvorn::pages::product_pages().empty()) {
        std::puts("the launcher's page is not built (ui/dist): only the test page is measured");
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const int runs = 5;
    std::vector<Run> test_runs, launcher_runs;
    // The two pages take turns, so a slow change in the machine's load falls on both. Any failed
    // run ends the program with 1 and no summary.
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!run_once(argv[0], false, run)) return 1;
        test_runs.push_back(run);
        if (talvorn::pages::product_pages().empty()) continue;
        if (!run_once(argv[0], true, run)) return 1;
        launcher_runs.push_back(run);
    }
    report("test page (reference)", test_runs);
    if (!launcher_runs.empty()) {
        report("launcher page", launcher_runs);
        // Median of one of Run's own double fields. The paint time lies inside `screen`, out of
        // reach of such a member pointer, so it gets its own lists below.
        auto med = [](const std::vector<Run>& v, double Run::*a) {
            std::vector<double> x;
            for (const auto& r : v)
                x.push_back(r.*a);
            return median(x);
        };
        std::vector<double> tp, lp;
        for (const auto& r : test_runs)
            tp.push_back(r.screen.first_paint_ms);
        for (const auto& r : launcher_runs)
            lp.push_back(r.screen.first_paint_ms);
        // A difference of medians, not a median of paired differences: 460 ms against 400 ms
        // prints as +60.0 ms (x1.15).
        const double answer_delta =
            med(launcher_runs, &Run::first_answer) - med(test_runs, &Run::first_answer);
        std::printf(
            "launcher page against the test page: first answer %+.1f ms (x%.2f), first paint "
            "%+.1f ms (x%.2f); budget +100 ms\n",
            answer_delta,
            med(launcher_runs, &Run::first_answer) / med(test_runs, &Run::first_answer),
            median(lp) - median(tp), median(lp) / median(tp));
    }
    return 0;
}
