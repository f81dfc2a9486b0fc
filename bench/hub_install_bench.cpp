// The install of one 500 MiB content mod (two stored members, an author statement, a release
// signature) from a loopback hub, beside one SHA-256 pass over the same number of bytes in the
// same run. Counters of the install:
//   sha256_passes      bytes fed to SHA-256 during the install / the archive's size (target 2:
//                      the archive once, each member once);
//   peak_rss_mib       the process's high-water mark during the install (reset before each one);
//   peak_over_archive  that mark above the resident size at the start, / the archive's size
//                      (target at most 2.5);
//   time_over_sha256   the install's wall time / the reference pass's;
//   time_over_download the install's wall time / the plain download's of the same archive.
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
constexpr std::size_t cas_bytes = (500u << 20) - toc_bytes;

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
    std::uint64_t archive_size = 0;
};

// The child: builds the archive, serves the mod, its release and the download, and reports its
// port, its release key and the archive's size on `ready`; ends when `stop` reaches its end.
[[noreturn]] void serve(int ready, int stop) {
    testing::TestSigningKey key;
    std::string archive;
    {
        testing::SignedStatementBuilder builder("big", "1.0");
        builder.member("content/Big.utoc", pattern(toc_bytes, 't'));
        builder.member("content/Big.ucas", pattern(cas_bytes, 'c'));
        auto members = builder.archive_members();
        for (auto& member : members)
            member.compression = zip::Compression::stored;
        auto bytes = zip::write_archive(members);
        if (!bytes) _exit(3);
        archive.assign(bytes->begin(), bytes->end());
    }
    const std::string hash = sha256_hex(archive);
    const std::uint64_t size = archive.size();
    testing::FakeHttpServer http;
    http.route("GET", "/api/v1/mods/big",
               testing::text_reply(200, R"({"name":"Big","type":"content"})", "application/json"));
    http.route("GET", "/api/v1/mods/big/releases",
               testing::text_reply(200, R"({"releases":[{"id":"r-big","version":"1.0"}]})",
                                   "application/json"));
    const nlohmann::json status = {
        {"status", "published"}, {"sha256", hash}, {"signature", key.sign_base64(hash)}};
    http.route("GET", "/api/v1/releases/r-big",
               testing::text_reply(200, status.dump(), "application/json"));
    http.route("GET", "/api/v1/releases/r-big/download",
               testing::text_reply(200, std::move(archive), "application/zip"));

    const std::string line = fmt::format("{} {} {}\n", http.port(), key.public_key_base64(), size);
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
    unsigned long long size = 0;
    if (std::sscanf(line.c_str(), "%d %127s %llu", &hub.port, key, &size) != 3) {
        fmt::print(stderr, "the hub did not start\n");
        std::abort();
    }
    hub.release_key = key;
    hub.archive_size = size;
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
double sha256_reference_seconds = 0;

// The reference: one SHA-256 pass over as many bytes as the archive holds.
void BM_Sha256Pass(benchmark::State& s) {
    const std::string bytes = pattern(loopback_hub().archive_size, 'r');
    double seconds = 0;
    for (auto _ : s) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(sha256_hex(bytes));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    sha256_reference_seconds = seconds / static_cast<double>(s.iterations());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * loopback_hub().archive_size));
}
BENCHMARK(BM_Sha256Pass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double download_reference_seconds = 0;

// The second reference: the archive's download alone, through the hub's client and body reader.
void BM_DownloadOnly(benchmark::State& s) {
    const std::string url =
        fmt::format("http://127.0.0.1:{}/api/v1/releases/r-big/download", loopback_hub().port);
    double seconds = 0;
    for (auto _ : s) {
        const auto start = std::chrono::steady_clock::now();
        auto client = hub::hub_client();
        if (!client) return s.SkipWithError(client.error().c_str());
        http::Request request;
        request.url = url;
        auto response = client->send(request);
        if (!response) return s.SkipWithError(response.error().text.c_str());
        auto body = read_body_with_transfer(*response, response->content_length());
        if (!body) return s.SkipWithError(body.error().text.c_str());
        benchmark::DoNotOptimize(body->data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    download_reference_seconds = seconds / static_cast<double>(s.iterations());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * loopback_hub().archive_size));
}
BENCHMARK(BM_DownloadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_InstallHubMod(benchmark::State& s) {
    testing::IsolatedEnv env;
    env.set("TALVORN_HUB_URL", fmt::format("http://127.0.0.1:{}/api/v1", loopback_hub().port));
    hub::HubInstallSources sources;
    sources.release_key = loopback_hub().release_key;
    const double archive = static_cast<double>(loopback_hub().archive_size);
    double seconds = 0;
    double passes = 0;
    double peak = 0;
    double over = 0;
    for (auto _ : s) {
        reset_peak_rss();
        const auto base = static_cast<double>(status_kib("VmRSS:")) * 1024.0;
        sha256_bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        auto installed = hub::install_hub_mod("big", std::nullopt, 0, nullptr, sources);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!installed) return s.SkipWithError(installed.error().c_str());
        const auto high = static_cast<double>(status_kib("VmHWM:")) * 1024.0;
        passes = std::max(passes, static_cast<double>(sha256_bytes.load()) / archive);
        peak = std::max(peak, high / mib);
        over = std::max(over, (high - base) / archive);
    }
    const double per_install = seconds / static_cast<double>(s.iterations());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * loopback_hub().archive_size));
    s.counters["sha256_passes"] = passes;
    s.counters["peak_rss_mib"] = peak;
    s.counters["peak_over_archive"] = over;
    if (sha256_reference_seconds > 0) {
        s.counters["time_over_sha256"] = per_install / sha256_reference_seconds;
    }
    if (download_reference_seconds > 0) {
        s.counters["time_over_download"] = per_install / download_reference_seconds;
    }
}
BENCHMARK(BM_InstallHubMod)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
