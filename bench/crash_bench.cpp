// Crash reporting:
//   KeepSessionLog1GiB   keeping the log of one crash from a 1 GiB game log (sparse, so it costs
//                        ~4 MiB of disk). Counter log_read_bytes: what the process read (rchar of
//                        /proc/self/io) minus the crash context's size; it must stay at most
//                        4 MiB + 68 KiB, the head, tail and copy windows.
//   PlainTailCopy        the yardstick: the log's last 4 MiB read and written whole to a file
//                        that is flushed and renamed, as the kept copy is.
//   DismissDuringScan    a scan that records 500 new crash folders, with crash_dismiss called
//                        over and over on another thread meanwhile. Counters: dismiss_p50_ms,
//                        dismiss_p99_ms and dismiss_max_ms (each answer's wait, a flushed save
//                        included), scan_ms (the whole scan).
//   DismissAlone         crash_dismiss with no scan running (the yardstick for the waits).
//   BundleDump/<MiB>     the report bundle of a crash whose minidump is 256 MiB or 1 GiB (sparse:
//                        a real header, module and thread lists, then zeros). Counter
//                        peak_rss_mib: the process's high-water mark of resident memory, reset
//                        before the run; it must stay under 64 MiB, as the dump is never held
//                        whole. Counter peak_over_start_mib: that mark above the resident size
//                        at the start, which must not grow from the smaller dump to the larger.
//   ReadDump/<MiB>       the yardstick: the same dump file read in 1 MiB pieces and discarded,
//                        with the same counters.
//   CrashList25Warm      crash_list over 25 known crashes (13 game folders with a context and a
//                        small dump, 12 stored summaries whose folders have gone), after a first
//                        call; target under 50 ms.
//   LoadStateAlone       the yardstick: reading crash_reports.json of those 25 crashes alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "dump_writer.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/data_folder.hpp"
#include "talvorn/crash/bundle.hpp"
#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/crash/crash_list.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/crash/session_log.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/files/random_access_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorn;
using namespace talvorn::crash;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t log_size = 1024 * MiB;
constexpr std::uint64_t now = 1'700'000'000;

std::string stamp(std::int64_t seconds) {
    return fmt::format("[{:%Y-%m-%d %H:%M:%S}]", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

void set_time(const fs::path& path, std::int64_t seconds) {
    fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(
                                  std::chrono::file_clock::from_sys(
                                      std::chrono::sys_seconds(std::chrono::seconds(seconds)))));
}

std::uint64_t read_chars() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// A data folder, a game whose runtime log is 1 GiB, and crash folders under its local folder.
struct Fixture {
    testing::IsolatedEnv env;
    testing::TempDir dir;
    fs::path base;
    fs::path root;
    fs::path local;
    fs::path log;
    std::size_t context_bytes = 0;

    Fixture() : base(dir.path()) {
        root = base / "game";
        local = base / "local";
        log = root / "Duvivorar/Binaries/Win64/ue4ss/UE4SS.log";

        // The log: stamped lines at its head, a sparse middle, and 4 MiB of stamped lines at the
        // end.
        const std::int64_t written = static_cast<std::int64_t>(now) - 60;
        std::string head;
        while (head.size() < 8192)
            head += stamp(written - 3600) + " LogInit: starting up\n";
        testing::write_file(log, head);
        fs::resize_file(log, log_size - 4 * MiB);
        {
            std::ofstream out(log, std::ios::binary | std::ios::app);
            std::string tail;
            const std::string line = stamp(written) + " LogTemp: " + std::string(90, 'x') + "\n";
            while (tail.size() + line.size() <= 4 * MiB)
                tail += line;
            tail += std::string(4 * MiB - tail.size() - 1, 'y') + "\n";
            out << tail;
        }
        set_time(log, written);

        const std::string context = fmt::format("<TimeOfCrash>{}</TimeOfCrash>",
                                                unix_epoch_ticks + (now - 120) * 10'000'000ULL);
        context_bytes = context.size();
        testing::write_file(local / "Duvivorar/Saved/Crashes/UECC-log" / crash_context_file,
                            context);
        set_time(local / "Duvivorar/Saved/Crashes/UECC-log", static_cast<std::int64_t>(now) - 100);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void KeepSessionLog1GiB(benchmark::State& state) {
    Fixture& f = fixture();
    const GameFolders folders{f.root, {f.local}};
    const auto kept = *kept_log_path("UECC-log");
    const auto clock = [] { return now; };
    const std::uint64_t probe = read_chars();
    const std::uint64_t probe_cost = read_chars() - probe;  // reading /proc/self/io itself
    std::uint64_t worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(kept);
        state.ResumeTiming();
        const std::uint64_t before = read_chars();
        keep_session_log(folders, clock);
        const std::uint64_t read = read_chars() - before - probe_cost;
        worst = std::max(worst, read);
    }
    if (!fs::exists(kept) || fs::file_size(kept) > 4 * MiB) state.SkipWithError("no log kept");
    state.counters["log_read_bytes"] = static_cast<double>(worst - f.context_bytes);
    state.counters["budget_bytes"] = static_cast<double>(4 * MiB + 68 * 1024);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * MiB));
}
BENCHMARK(KeepSessionLog1GiB)->Unit(benchmark::kMillisecond);

void PlainTailCopy(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path target = f.base / "plain-copy.log";
    for (auto _ : state) {
        std::string data(4 * MiB, '\0');
        std::ifstream in(f.log, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(log_size - 4 * MiB));
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        if (!files::write_atomic(target, data)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * MiB));
}
BENCHMARK(PlainTailCopy)->Unit(benchmark::kMillisecond);

// 500 settled crash folders with contexts, and a list that knows none of them but one.
struct ScanFixture {
    fs::path local;
    std::string list;

    ScanFixture() {
        Fixture& f = fixture();
        local = f.base / "scan-local";
        for (int i = 0; i < 500; ++i) {
            const fs::path folder =
                local / fmt::format("Duvivorar/Saved/Crashes/UECC-scan-{:03}", i);
            testing::write_file(
                folder / crash_context_file,
                fmt::format("<TimeOfCrash>{}</TimeOfCrash><CrashType>Crash</CrashType>",
                            unix_epoch_ticks + (now - 60) * 10'000'000ULL));
            testing::write_file(folder / "UEMinidump.dmp", std::string(4096, 'd'));
            set_time(folder / crash_context_file, static_cast<std::int64_t>(now) - 60);
            set_time(folder / "UEMinidump.dmp", static_cast<std::int64_t>(now) - 60);
        }
        list = fmt::format(R"({{"since":{},"crashes":{{"UECC-kept":{{"status":"new"}}}}}})",
                           now - 3600);
    }
    void reset() const {
        (void)ensure_data_dir();
        (void)files::write_atomic(data_file(crash_state_file), list);
    }
};

ScanFixture& scan_fixture() {
    static ScanFixture f;
    return f;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The median, 99th percentile and largest of the waits, and their count.
void report_waits(benchmark::State& state, std::vector<double> waits) {
    if (waits.empty()) return;
    std::sort(waits.begin(), waits.end());
    state.counters["dismiss_p50_ms"] = waits[waits.size() / 2];
    state.counters["dismiss_p99_ms"] = waits[waits.size() * 99 / 100];
    state.counters["dismiss_max_ms"] = waits.back();
    state.counters["dismiss_calls"] = static_cast<double>(waits.size());
}

void DismissDuringScan(benchmark::State& state) {
    ScanFixture& f = scan_fixture();
    std::vector<double> waits;
    double scan_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
        std::atomic<bool> done{false};
        std::size_t found = 0;
        const auto scan_start = Clock::now();
        std::thread scanner([&] {
            found = scan_new_crashes({f.local}, [] { return now; }).size();
            done = true;
        });
        while (!done) {
            const auto start = Clock::now();
            if (!crash_dismiss("UECC-kept")) state.SkipWithError("dismiss failed");
            waits.push_back(ms(Clock::now() - start));
        }
        scanner.join();
        if (found != 500) state.SkipWithError("the scan did not find 500 crashes");
        scan_total += ms(Clock::now() - scan_start);
    }
    report_waits(state, waits);
    state.counters["scan_ms"] = scan_total / static_cast<double>(state.iterations());
}
BENCHMARK(DismissDuringScan)->Unit(benchmark::kMillisecond)->Iterations(20);

void DismissAlone(benchmark::State& state) {
    ScanFixture& f = scan_fixture();
    f.reset();
    std::vector<double> waits;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!crash_dismiss("UECC-kept")) state.SkipWithError("dismiss failed");
        waits.push_back(ms(Clock::now() - start));
    }
    report_waits(state, waits);
}
BENCHMARK(DismissAlone)->Unit(benchmark::kMillisecond);

// The process's high-water mark of resident memory in MiB, and its reset.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::uint64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    }
    return 0;
}

// A crash folder whose minidump is `size` bytes: a parseable head and a sparse tail.
struct DumpFixture {
    fs::path folder;
    fs::path dump;
    Crash crash;
    std::uint64_t size = 0;

    explicit DumpFixture(std::uint64_t dump_mib) : size(dump_mib * MiB) {
        Fixture& f = fixture();
        crash.id = "UECC-big" + std::to_string(dump_mib);
        folder = f.base / "dump-local" / crash.id;
        dump = folder / "UEMinidump.dmp";
        minidump::test::DumpWriter w(3);
        w.exception(0, 0xC0000005, 0x1'4000'1000);
        std::vector<minidump::test::Module> modules;
        for (int i = 0; i < 50; ++i) {
            modules.push_back({0x1'4000'0000 + std::uint64_t(i) * 0x10'0000, 0x10'0000,
                               u"C:\\Users\\Player\\Game\\Module.dll"});
        }
        w.module_list(1, modules);
        w.thread_list(2, {{0x7000'0000, minidump::test::Bytes(64 * 1024, 0x41)}});
        testing::write_file(dump, std::string(w.bytes().begin(), w.bytes().end()));
        fs::resize_file(dump, size);
        testing::write_file(folder / crash_context_file,
                            "<UserName>player</UserName><ErrorMessage>x</ErrorMessage>");
        crash.crash_type = "Crash";
        crash.fault = "unknown";
        crash.signature = "0000000000000000";
        crash.dump_bytes = size;
    }
};

DumpFixture& dump_fixture(std::int64_t dump_mib) {
    static DumpFixture small(256), large(1024);
    return dump_mib == 256 ? small : large;
}

void BundleDump(benchmark::State& state) {
    DumpFixture& f = dump_fixture(state.range(0));
    const fs::path output = *crash_report_folder(f.crash.id);
    reset_peak_rss();
    const double base = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
    for (auto _ : state) {
        auto built = build_crash_bundle(f.crash, f.folder, output);
        if (!built) return state.SkipWithError(built.error().c_str());
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["peak_over_start_mib"] = peak_rss_mib() - base;
    state.counters["bundle_kib"] =
        static_cast<double>(fs::file_size(*crash_bundle_path(f.crash.id))) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}
BENCHMARK(BundleDump)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(256)->Arg(1024);

void ReadDump(benchmark::State& state) {
    DumpFixture& f = dump_fixture(state.range(0));
    std::vector<std::uint8_t> buffer(MiB);
    reset_peak_rss();
    const double base = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
    for (auto _ : state) {
        auto file = files::RandomAccessFile::open(f.dump);
        if (!file) return state.SkipWithError(file.error().c_str());
        std::uint64_t total = 0;
        for (;;) {
            auto got = file->read_at(total, buffer);
            if (!got || *got == 0) break;
            benchmark::DoNotOptimize(buffer.data());
            total += *got;
        }
        if (total != f.size) return state.SkipWithError("short read");
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["peak_over_start_mib"] = peak_rss_mib() - base;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}
BENCHMARK(ReadDump)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(256)->Arg(1024);

// 25 known crashes: 13 folders with a record, 12 stored summaries with their bundles.
struct ListFixture {
    CrashSources sources;
    std::string list;

    ListFixture() {
        Fixture& f = fixture();
        const fs::path local = f.base / "list-local";
        sources.folders.local_app_data = {local};
        sources.clock = [] { return now; };
        State known{now - 100'000, {}};
        for (int i = 0; i < 13; ++i) {
            const std::string id = fmt::format("UECC-folder-{:02}", i);
            const fs::path folder = local / "Duvivorar/Saved/Crashes" / id;
            const std::int64_t written = static_cast<std::int64_t>(now) - 1000 - i;
            testing::write_file(
                folder / crash_context_file,
                fmt::format("<TimeOfCrash>{}</TimeOfCrash><CrashType>Crash"
                            "</CrashType><ErrorMessage>Fault in C:\\Users\\"
                            "p\\x.dll</ErrorMessage>",
                            unix_epoch_ticks + std::uint64_t(written) * 10'000'000));
            minidump::test::DumpWriter w(2);
            w.exception(0, 0xC0000005, 0x1'4000'1000);
            w.module_list(1, {{0x1'4000'0000, 0x10'0000, u"C:\\Game\\Game.exe"}});
            testing::write_file(folder / "UEMinidump.dmp",
                                std::string(w.bytes().begin(), w.bytes().end()));
            set_time(folder / crash_context_file, written);
            set_time(folder / "UEMinidump.dmp", written);
            set_time(folder, written);
            known.crashes[id].status = CrashStatus::Old;
        }
        for (int j = 0; j < 12; ++j) {
            const std::string id = fmt::format("UECC-stored-{:02}", j);
            Crash summary;
            summary.id = id;
            summary.crashed_at = now - 1000 - 13 - j;
            summary.fault = "unknown";
            Record& record = known.crashes[id];
            record.status = CrashStatus::Sent;
            record.summary = summary;
            testing::write_file(*crash_bundle_path(id), "PK");
        }
        list = json::to_pretty(known).value();
    }
    void reset() const {
        (void)ensure_data_dir();
        (void)files::write_atomic(data_file(crash_state_file), list);
    }
};

ListFixture& list_fixture() {
    static ListFixture f;
    return f;
}

void CrashList25Warm(benchmark::State& state) {
    ListFixture& f = list_fixture();
    f.reset();
    if (crash_list(f.sources).size() != 20) return state.SkipWithError("not 20 crashes");
    for (auto _ : state)
        benchmark::DoNotOptimize(crash_list(f.sources));
}
BENCHMARK(CrashList25Warm)->Unit(benchmark::kMillisecond);

void LoadStateAlone(benchmark::State& state) {
    ListFixture& f = list_fixture();
    f.reset();
    for (auto _ : state) {
        auto loaded = load_crash_state();
        if (!loaded || loaded->crashes.size() != 25) return state.SkipWithError("no list");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(LoadStateAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
