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

}  // namespace talvorn::platform
