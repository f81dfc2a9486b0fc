/*
 * Gives tests throwaway folders and a private set of environment variables, with small helpers to
 * write and read whole files. IsolatedEnv builds its folders inside a TempDir, points the
 * variables at them, and swaps the process list used by the held test. Its destructor undoes the
 * swap and the variables before the TempDir member removes the folders. Variables and the list
 * stack belong to the whole process, so overlapping environments must end in reverse order of
 * creation.
 */
#include "support/temp_env.hpp"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "talvorn/platform/held_files.hpp"

namespace talvorn::testing {

namespace {

// The held-test process lists that the live environments replaced, the latest last: for the
// lifetime of an environment the launcher's held test sees only the test's own children, since
// tests running beside it start processes under the game's names.
std::vector<platform::ProcessList>& replaced_held_lists() {
    static std::vector<platform::ProcessList> lists;
    return lists;
}

}  // namespace

TempDir::TempDir() {
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("talvorn-test-" + std::to_string(random()));
        // Returns false when the folder already exists, so a name collision leads to another
        // random name instead of a shared folder.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

IsolatedEnv::IsolatedEnv() {
    for (const auto& dir : {home(), data_home(), config_home(), runtime_dir()}) {
        std::filesystem::create_directories(dir);
    }
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    set("HOME", home().string());
    set("XDG_DATA_HOME", data_home().string());
    set("XDG_CONFIG_HOME", config_home().string());
    set("XDG_RUNTIME_DIR", runtime_dir().string());
    // The list that was in force before goes on the stack, for this object's destructor to put
    // back.
    replaced_held_lists().push_back(platform::set_held_test_processes(own_child_processes));
}

IsolatedEnv::~IsolatedEnv() {
    platform::set_held_test_processes(std::move(replaced_held_lists().back()));
    replaced_held_lists().pop_back();
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void IsolatedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name saves its value. If X is "a" and is set to "b" and then "c",
    // "a" is restored; nullopt records that it was unset.
    if (!saved_.contains(name)) {
        const char* old = ::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buffer;
    // An empty file sets the fail bit on buffer, since nothing is inserted, but str() still
    // returns an empty string.
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace talvorn::testing
