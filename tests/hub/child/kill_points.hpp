#pragma once

// Kill points of a child process: every deletion or rename of a file or folder that the process
// makes through the C library (its own code's, the C++ library's and every other library's) is
// counted once armed, and the `n`-th kills the process with SIGKILL before it happens, as a power
// cut or the player's kill would stop the launcher there.

namespace talvorn::testing {

// Arms the count: the n-th deletion or rename from now on is the last thing the process does.
// Zero disarms it.
void arm_kill_points(long n);

}  // namespace talvorn::testing
