// Defines the C library's deletion and rename functions in the executable itself, so that every
// call in the process (from libraries too: the executable exports them) passes through here on
// its way to the C library's own. Kept apart from the C library's headers, which declare them.

#include "kill_points.hpp"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>

namespace {

std::atomic<long> remaining{0};

void kill_point() {
    if (remaining.load() <= 0) return;
    if (remaining.fetch_sub(1) == 1) ::raise(SIGKILL);
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace talvorn::testing {

void arm_kill_points(long n) {
    remaining.store(n);
}

}  // namespace talvorn::testing

extern "C" {

int rename(const char* from, const char* to) noexcept {
    kill_point();
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    kill_point();
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
    kill_point();
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
    kill_point();
    static auto real = next<int (*)(const char*)>("unlink");
    return real(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
    kill_point();
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return real(dir, path, flags);
}

int rmdir(const char* path) noexcept {
    kill_point();
    static auto real = next<int (*)(const char*)>("rmdir");
    return real(path);
}

int remove(const char* path) noexcept {
    kill_point();
    static auto real = next<int (*)(const char*)>("remove");
    return real(path);
}

}  // extern "C"
