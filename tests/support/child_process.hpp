#pragma once

// A real process with a command line of the test's choosing, for the tests of the process list
// and of the game running test.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "talvorn/platform/process.hpp"

namespace talvorn::testing {

// Runs `program` with the argument vector `argv` (its first element included, so a test can show
// any first word, a Windows path among them). The child's standard input is a pipe that stays
// open for the object's lifetime, so a shell reading it waits; on destruction the child is killed
// and reaped. The constructor returns once the process list shows the child under `shown`, by
// default the file name of `argv[0]` (between fork and exec it still shows the test's own command
// line; a script started through its "#!" line shows its interpreter); `listed()` says whether
// that happened before the child ended or the wait gave up.
class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> argv,
                 std::string shown = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool listed() const { return listed_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool listed_ = false;
};

// The entries of the machine's process list that are children this test process started as
// `ChildProcess` objects still alive. Every `IsolatedEnv` points the launcher's held test at this
// list, so a fake game that a test beside it starts never counts as its game.
std::vector<platform::ProcessEntry> own_child_processes();

}  // namespace talvorn::testing
