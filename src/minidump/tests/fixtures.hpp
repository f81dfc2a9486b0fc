#pragma once

// Dumps shared by the tests, the benchmark's checks, the fuzz seeds and the must-fail folder.

#include <string>
#include <vector>

#include "dump_writer.hpp"

namespace talvorn::minidump::test {

// A dump with every kind of stream the slimmer handles: an exception, modules whose paths name a
// user folder, two stacks holding user paths in 8-bit and UTF-16 text, a memory list with kept
// and dropped ranges, a memory64 block, a comment and a user stream. The last stack's bytes are
// the file's last bytes, so every shorter prefix of it fails to read or to plan.
Bytes rich_dump();

struct NamedDump {
    std::string name;  // file name in the must-fail folder or the seed corpus
    Bytes bytes;
    std::string failure;  // the error text of reading or planning ("ok" for seeds that pass)
};

// Dumps that reading or planning must refuse, each with its error text.
std::vector<NamedDump> must_fail_dumps();

// Valid dumps for the fuzz corpus.
std::vector<NamedDump> seed_dumps();

}  // namespace talvorn::minidump::test
