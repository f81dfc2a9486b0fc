// The install of one content mod (two stored members, an author statement, a release
// signature) from a loopback hub, at 100 MiB and at 500 MiB so that growth with the archive's
// size shows, each beside one SHA-256 pass over the same number of bytes and a plain download
// of the same archive in the same run (the benchmark's argument is the size in MiB). Counters
// of the install:
//   sha256_passes      bytes fed to SHA-256 during the install / the archive's size (target 2:
//                      the archive once as it arrives, each member once as it is inflated);
//   peak_rss_mib       the process's high-water mark during the install (reset before each one;
//                      target under 64 at both sizes: the archive streams to a file and its
//                      members to their cache files, so the mark stays flat in the size);
//   peak_over_archive  that mark above the resident size at the start, / the archive's size;
//   peak_over_start_mib  that mark above the resident size at the start, in MiB (the plain
//                      download reports the same two for comparison);
//   time_over_sha256   the install's wall time / the reference pass's;
//   time_over_download the install's wall time / the plain download's of the same archive
//                      (target at most 1.2).
// The hub runs in a child process forked before anything else, so the copies of the archive it
// holds and sends count in neither figure.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/fake_release_server.hpp"
#include "support/signed_statement.hpp"
#include "support/temp_env.hpp"
#include "talvorn/common/body_reader.hpp"
#include "talvorn/common/hashing.hpp"
#include "talvorn/common/zip_archive.hpp"
#include "talvorn/hub/hub_client.hpp"
#include "talvorn/hub/hub_install.hpp"

// Every EVP_DigestUpdate of the launcher's code reaches this wrapper (the link wraps the
// symbol), which counts the bytes fed to SHA-256.
namespace {
std::atomic<std::uint64_t> sha256_bytes{0};
}

extern "C" int __real_EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, std::size_t size);
extern "C" int __wrap_EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, std::size_t size) {
    const EVP_MD* md = EVP_MD_CTX_get0_md(context);
    if (md != nullptr && EVP_MD_get_type(md) == NID_sha256) sha256_bytes += size;
    return __real_EVP_DigestUpdate(context, data, size);
}

namespace {

using namespace talvorn;

constexpr std::size_t toc_bytes = 1u << 20;
// The archive sizes in MiB, each served as the mod "big-<size>".
constexpr int archive_mib[] = {100, 500};
constexpr int archive_kinds = sizeof archive_mib / sizeof archive_mib[0];

std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

struct Hub {
    pid_t child = -1;
    int stop_fd = -1;
    int port = 0;
    std::string release_key;
    std::uint64_t archive_size[archive_kinds] = {};

    int kind(int mib) const {
        for (int k = 0; k < archive_kinds; ++k) {
            if (archive_mib[k] == mib) return k;
        }
        std::abort();
    }
};

// The child: builds the archives, serves the mods, their releases and the downloads, and
// reports its port, its release key and the archives' sizes on `ready`; ends when `stop`
// reaches its end.
[[noreturn]] void serve(int ready, int stop) {
    testing::TestSigningKey key;
    testing::FakeHttpServer http;
    std::string line = fmt::format("{} {}", http.port(), key.public_key_base64());
    for (const int mib : archive_mib) {
        const std::string mod = fmt::format("big-{}", mib);
        std::string archive;
        {
            // The author statement names the mod it belongs to.
            testing::SignedStatementBuilder builder(mod, "1.0");
            builder.member("content/Big.utoc", pattern(toc_bytes, 't'));
            builder.member("content/Big.ucas", pattern((std::size_t(mib) << 20) - toc_bytes, 'c'));
            auto members = builder.archive_members();
            for (auto& member : members)
                member.compression = zip::Compression::stored;
            auto bytes = zip::write_archive(members);
            if (!bytes) _exit(3);
            archive.assign(bytes->begin(), bytes->end());
        }
        const std::string hash = sha256_hex(archive);
        line += fmt::format(" {}", archive.size());
        const std::string release = fmt::format("r-big-{}", mib);
        http.route(
            "GET", "/api/v1/mods/" + mod,
            testing::text_reply(200, R"({"name":"Big","type":"content"})", "application/json"));
        http.route(
            "GET", "/api/v1/mods/" + mod + "/releases",
            testing::text_reply(
                200, fmt::format(R"({{"releases":[{{"id":"{}","version":"1.0"}}]}})", release),
                "application/json"));
        const nlohmann::json status = {
            {"status", "published"}, {"sha256", hash}, {"signature", key.sign_base64(hash)}};
        http.route("GET", "/api/v1/releases/" + release,
                   testing::text_reply(200, status.dump(), "application/json"));
        http.route("GET", "/api/v1/releases/" + release + "/download",
                   testing::text_reply(200, std::move(archive), "application/zip"));
    }
    line += "\n";
    if (write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    close(ready);
    char byte = 0;
    while (read(stop, &byte, 1) > 0) {
    }
    _exit(0);
}

Hub start_hub() {
    int ready[2];
    int stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) std::abort();
    Hub hub;
    hub.child = fork();
    if (hub.child < 0) std::abort();
    if (hub.child == 0) {
        close(ready[0]);
        close(stop[1]);
        serve(ready[1], stop[0]);
    }
    close(ready[1]);
    close(stop[0]);
    hub.stop_fd = stop[1];
    std::string line;
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(ready[0]);
    char key[128] = {};
    unsigned long long small = 0, large = 0;
    static_assert(archive_kinds == 2);
    if (std::sscanf(line.c_str(), "%d %127s %llu %llu", &hub.port, key, &small, &large) != 4) {
        fmt::print(stderr, "the hub did not start\n");
        std::abort();
    }
    hub.release_key = key;
    hub.archive_size[0] = small;
    hub.archive_size[1] = large;
    return hub;
}

Hub& loopback_hub() {
    static Hub instance;
    return instance;
}

std::uint64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    }
    return 0;
}

// Resets the process's high-water mark of resident memory to its current size.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

constexpr double mib = 1024.0 * 1024.0;
double sha256_reference_seconds[archive_kinds] = {};

// The reference: one SHA-256 pass over as many bytes as the archive holds.
void BM_Sha256Pass(benchmark::State& s) {
    const int kind = loopback_hub().kind(static_cast<int>(s.range(0)));
    const std::uint64_t size = loopback_hub().archive_size[kind];
    const std::string bytes = pattern(size, 'r');
    double seconds = 0;
    for (auto _ : s) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(sha256_hex(bytes));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    sha256_reference_seconds[kind] = seconds / static_cast<double>(s.iterations());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * size));
}
BENCHMARK(BM_Sha256Pass)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Arg(100)
    ->Arg(500);

double download_reference_seconds[archive_kinds] = {};

// The second reference: the archive's download alone, through the hub's client and body reader.
// Counter peak_over_archive as for the install.
void BM_DownloadOnly(benchmark::State& s) {
    const int mib_arg = static_cast<int>(s.range(0));
    const int kind = loopback_hub().kind(mib_arg);
    const std::uint64_t size = loopback_hub().archive_size[kind];
    const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/releases/r-big-{}/download",
                                        loopback_hub().port, mib_arg);
    double seconds = 0;
    double peak = 0;
    double over = 0;
    for (auto _ : s) {
        reset_peak_rss();
        const auto base = static_cast<double>(status_kib("VmRSS:")) * 1024.0;
        const auto start = std::chrono::steady_clock::now();
        {
            auto client = hub::hub_client();
            if (!client) return s.SkipWithError(client.error().c_str());
            http::Request request;
            request.url = url;
            auto response = client->send(request);
            if (!response) return s.SkipWithError(response.error().text.c_str());
            auto body = read_body_with_transfer(*response, response->content_length());
            if (!body) return s.SkipWithError(body.error().text.c_str());
            benchmark::DoNotOptimize(body->data());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto high = static_cast<double>(status_kib("VmHWM:")) * 1024.0;
        peak = std::max(peak, high / mib);
        over = std::max(over, (high - base) / static_cast<double>(size));
    }
    s.counters["peak_over_start_mib"] = over * static_cast<double>(size) / mib;
    download_reference_seconds[kind] = seconds / static_cast<double>(s.iterations());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * size));
    s.counters["peak_rss_mib"] = peak;
    s.counters["peak_over_archive"] = over;
}
BENCHMARK(BM_DownloadOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Arg(100)
    ->Arg(500);

void BM_InstallHubMod(benchmark::State& s) {
    const int mib_arg = static_cast<int>(s.range(0));
    const int kind = loopback_hub().kind(mib_arg);
    testing::IsolatedEnv env;
    env.set("TALVORN_HUB_URL", fmt::format("http://127.0.0.1:{}/api/v1", loopback_hub().port));
    hub::HubInstallSources sources;
    sources.release_key = loopback_hub().release_key;
    const double archive = static_cast<double>(loopback_hub().archive_size[kind]);
    const std::string mod = fmt::format("big-{}", mib_arg);
    double seconds = 0;
    double passes = 0;
    double peak = 0;
    double over = 0;
    for (auto _ : s) {
        reset_peak_rss();
        const auto base = static_cast<double>(status_kib("VmRSS:")) * 1024.0;
        sha256_bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        auto installed = hub::install_hub_mod(mod, std::nullopt, 0, nullptr, sources);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!installed) return s.SkipWithError(installed.error().c_str());
        const auto high = static_cast<double>(status_kib("VmHWM:")) * 1024.0;
        passes = std::max(passes, static_cast<double>(sha256_bytes.load()) / archive);
        peak = std::max(peak, high / mib);
        over = std::max(over, (high - base) / archive);
    }
    const double per_install = seconds / static_cast<double>(s.iterations());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * archive));
    s.counters["sha256_passes"] = passes;
    s.counters["peak_rss_mib"] = peak;
    s.counters["peak_over_archive"] = over;
    s.counters["peak_over_start_mib"] = over * archive / mib;
    if (sha256_reference_seconds[kind] > 0) {
        s.counters["time_over_sha256"] = per_install / sha256_reference_seconds[kind];
    }
    if (download_reference_seconds[kind] > 0) {
        s.counters["time_over_download"] = per_install / download_reference_seconds[kind];
    }
}
BENCHMARK(BM_InstallHubMod)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Arg(100)
    ->Arg(500);

}  // namespace

int main(int argc, char** argv) {
    // Forked first, while this process has one thread.
    loopback_hub() = start_hub();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(loopback_hub().stop_fd);
    int status = 0;
    waitpid(loopback_hub().child, &status, 0);
    return 0;
}
