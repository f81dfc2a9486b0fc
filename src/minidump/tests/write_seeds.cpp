// Writes the fuzz seeds and the must-fail folder from the test fixtures:
//   talvorn_minidump_write_seeds fuzz/corpus/minidump src/minidump/tests/must_fail

#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.hpp"

namespace {

bool write(const std::string& path, const talvorn::minidump::test::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SEED_FOLDER MUST_FAIL_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string seeds = argv[1];
    const std::string must_fail = argv[2];
    bool ok = true;
    for (const auto& dump : talvorn::minidump::test::seed_dumps()) {
        ok = write(seeds + "/" + dump.name, dump.bytes) && ok;
    }
    std::ofstream expected(must_fail + "/expected.txt");
    for (const auto& dump : talvorn::minidump::test::must_fail_dumps()) {
        ok = write(must_fail + "/" + dump.name, dump.bytes) && ok;
        // The fuzz corpus starts from the refused inputs too.
        ok = write(seeds + "/" + dump.name, dump.bytes) && ok;
        expected << dump.name << ": " << dump.failure << "\n";
    }
    return ok && expected ? 0 : 1;
}
