#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace talvorn::platform {

// Runs `job` on a new thread whose stack holds `stack_bytes` and waits until it has ended. The
// error, when the thread cannot be made, is the operating system's text; `job` has not run then.
// Exceptions must not escape `job`.
tl::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                               const std::function<void()>& job);

// Runs `job` on a detached thread of its own: the one way to start background work. What escapes
// `job` is caught and written to standard error as one line, "<name> stopped: <what>" (or
// "<name> stopped" for an exception that is not a std::exception), so a failing background job
// never ends the process; a failure to write that line is ignored. The error, when the thread
// cannot be made, is the operating system's text; `job` has not run then.
tl::expected<void, std::string> spawn_background(std::string name, std::function<void()> job);

}  // namespace talvorn::platform
