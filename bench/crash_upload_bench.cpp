// Crash dump upload:
//   SendDump1GiB   crash_send_dump of a 1 GiB synthetic dump (sparse, so it costs little disk)
//                  to a loopback hub that reads and discards every body. Runs in a child
//                  process of its own; counters: peak_rss_mib (the child's high-water resident
//                  memory; the target is under 64 MiB), zip_mib (the uploaded archive).
//   ReadDumpOnce   the yardstick: a child process that only reads the same dump once, in 64 KiB
//                  pieces. Counter: peak_rss_mib.
// The ratio of the two times is the cost of zipping and sending beside one plain read.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_env.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/crash/crash_upload.hpp"
#include "talvorn/hub/hub_auth.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorn;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t dump_size = 1024 * MiB;
const std::string crash_id = "UECC-Windows-BENCH_0001";

// A loopback HTTP server that answers every request 204 after reading its body (Content-Length
// framing) and keeping none of it. Counts the body bytes it read.
class DiscardingHub {
  public:
    DiscardingHub() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DiscardingHub() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string root() const { return fmt::format("http://127.0.0.1:{}/api/v1", port_); }
    std::uint64_t body_bytes() const { return body_bytes_; }

  private:
    void serve() {
        std::vector<char> buffer(256 * 1024);
        while (!stopping_) {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            std::string head;
            std::size_t end = std::string::npos;
            ssize_t n = 0;
            while (end == std::string::npos && (n = ::recv(peer, buffer.data(), 4096, 0)) > 0) {
                head.append(buffer.data(), std::size_t(n));
                end = head.find("\r\n\r\n");
            }
            std::uint64_t length = 0;
            for (const char* key : {"Content-Length: ", "content-length: "}) {
                if (auto at = head.find(key); at != std::string::npos) {
                    length = std::stoull(head.substr(at + std::strlen(key)));
                }
            }
            std::uint64_t have = end == std::string::npos ? 0 : head.size() - end - 4;
            while (have < length && (n = ::recv(peer, buffer.data(), buffer.size(), 0)) > 0)
                have += std::uint64_t(n);
            body_bytes_ += have;
            const char* reply =
                "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n";
            ::send(peer, reply, std::strlen(reply), MSG_NOSIGNAL);
            ::close(peer);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> body_bytes_{0};
    std::thread thread_;
};

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The crash folder with a sparse 1 GiB dump (a header, then a hole, then a tail), a sign-in
// and a record holding the hub's dump ticket, all in an isolated environment.
struct Setup {
    testing::IsolatedEnv env;
    testing::TempDir dir;
    DiscardingHub hub;
    fs::path local = dir / "AppData/Local";
    fs::path dump = local / "Duvivorar/Saved/Crashes" / crash_id / "UEMinidump.dmp";

    Setup() {
        env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        env.set("DISPLAY", std::nullopt);
        env.set("TALVORN_HUB_URL", hub.root());
        testing::write_file(dump, "MDMP");
        {
            std::ofstream out(dump, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(std::streamoff(dump_size - 4));
            out.write("TAIL", 4);
        }
        hub::StoredAuth auth{"bench-key", hub::HubUser{"u", "bench", {}, {}, "player"}};
        if (!hub::save_stored_auth(auth)) throw std::runtime_error("cannot sign in");
        crash::State state;
        state.since = 1;
        crash::Record record;
        record.status = crash::CrashStatus::Sent;
        record.dump_requested = crash::Upload{"PUT", "/uploads/dump", std::nullopt};
        state.crashes[crash_id] = record;
        if (!crash::save_crash_state(state)) throw std::runtime_error("cannot save the list");
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Runs this executable again in a child mode and reads the peak memory it prints.
long run_child(const std::string& mode) {
    const std::string command =
        fmt::format("{} --child {} '{}'", fs::read_symlink("/proc/self/exe").string(), mode,
                    setup().local.string());
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    long peak = -1;
    if (std::fscanf(child, "%ld", &peak) != 1) peak = -1;
    ::pclose(child);
    return peak;
}

void BM_SendDump1GiB(benchmark::State& state) {
    Setup& s = setup();
    long peak = -1;
    const std::uint64_t before = s.hub.body_bytes();
    for (auto _ : state) {
        peak = run_child("send");
        if (peak < 0) {
            state.SkipWithError("the child's upload failed");
            break;
        }
    }
    state.counters["peak_rss_mib"] = double(peak) / 1024.0;
    state.counters["zip_mib"] =
        double(s.hub.body_bytes() - before) / double(state.iterations()) / double(MiB);
}
BENCHMARK(BM_SendDump1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ReadDumpOnce(benchmark::State& state) {
    long peak = -1;
    for (auto _ : state) {
        peak = run_child("read");
        if (peak < 0) {
            state.SkipWithError("the child's read failed");
            break;
        }
    }
    state.counters["peak_rss_mib"] = double(peak) / 1024.0;
}
BENCHMARK(BM_ReadDumpOnce)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The child's work: prints its peak resident memory in KiB, or nothing on failure.
int child_main(const std::string& mode, const fs::path& local) {
    if (mode == "send") {
        // Each round trip needs the ticket again, as a failed upload would leave it.
        auto sent = crash::crash_send_dump(crash_id, {local}, hub::default_key_stores());
        if (!sent) {
            std::fprintf(stderr, "%s\n", sent.error().c_str());
            return 1;
        }
        auto restored = crash::update_crash_record(crash_id, [](crash::Record& record) {
            record.dump_requested = crash::Upload{"PUT", "/uploads/dump", std::nullopt};
        });
        if (!restored) return 1;
    } else {
        std::ifstream in(local / "Duvivorar/Saved/Crashes" / crash_id / "UEMinidump.dmp",
                         std::ios::binary);
        std::vector<char> piece(64 * 1024);
        std::uint64_t total = 0;
        while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0)
            total += std::uint64_t(in.gcount());
        if (total != dump_size) return 1;
    }
    std::printf("%ld\n", peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child_main(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
