#pragma once

#include <cstddef>
#include <functional>

namespace talvorn {

// Calls `job(i)` once for every `i` below `count`, spread over at most `threads` threads, the
// calling thread among them, and returns once every call has returned. The calls run in no set
// order, so each must write only what its own index owns. When a call throws, the threads take
// no further indices and the first exception is rethrown here once they have all stopped.
void for_each_index_in_parallel(std::size_t count, unsigned threads,
                                const std::function<void(std::size_t)>& job);

// The threads for work that reads and hashes files: the machine's, at most 4 (more only queue
// behind the disk and the page cache), at least 1.
unsigned file_hashing_threads();

}  // namespace talvorn
