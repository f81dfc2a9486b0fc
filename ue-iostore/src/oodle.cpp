/*
 * Decodes Oodle blocks and holds the search for an external decoder library. oodle_decompress
 * probes the hints once per process, then uses a loaded library if there is one and the built-in
 * quillfen decoder otherwise. load_oodle_library yields nothing for any path, so decoding goes
 * through quillfen. Both decoders must produce exactly the expected size.
 */
#include "ue_iostore/oodle.hpp"

#include <memory>
#include <string>
#include <system_error>

#include <quillfen/driver.hpp>
#include <quillfen/error.hpp>

#include "talvorn/encoding/text.hpp"

namespace ue_iostore {

namespace fs = std::filesystem;

// Reads the version from a file name, ignoring ASCII case: "oo2core_9_win64.dll" gives 9. Any
// other shape gives nullopt.
std::optional<std::uint32_t> oodle_dll_version(std::string_view file_name) {
    constexpr std::string_view prefix = "oo2core_";
    constexpr std::string_view suffix = "_win64.dll";
    const std::string name = talvorn::text::ascii_lower(file_name);
    // Keeps prefix and suffix from sharing characters: "oo2core_win64.dll" has 17 characters, one
    // short of 8 + 10, though it matches both ends.
    if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    std::string_view digits(name);
    digits = digits.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // One leading plus is accepted, so "+9" reads as 9, while a plus alone is refused by the next
    // check.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so n never grows far enough to overflow 64 bits.
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// A hint that is a file is returned whatever its name; a directory is searched, without
// descending, for the highest version. The error_code overloads make a missing or unreadable hint
// give nullopt instead of an exception.
std::optional<fs::path> locate_oodle_dll(const fs::path& hint) {
    std::error_code ec;
    if (fs::is_regular_file(hint, ec)) return hint;
    if (!fs::is_directory(hint, ec)) return std::nullopt;

    fs::directory_iterator it(hint, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    std::uint32_t best_version = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failure partway ends the scan but keeps the best match found so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Names that are not valid text are skipped.
        if (!talvorn::text::is_valid_utf8(name)) continue;
        const auto version = oodle_dll_version(name);
        if (!version) continue;
        // On equal versions, such as "9" and "09", the entry listed later wins, and directory
        // order is unspecified.
        if (!best || *version >= best_version) {
            best = it->path();
            best_version = *version;
        }
    }
    return best;
}

std::optional<OodleLibrary> load_oodle_library(const fs::path&) {
    return std::nullopt;
}

std::optional<OodleLibrary> probe_oodle_library(std::span<const fs::path> hints,
                                                const OodleLoader& load) {
    for (const fs::path& hint : hints) {
        // The first hint that leads to a file decides: the loader's answer is returned even when
        // empty, and later hints are not tried.
        if (auto path = locate_oodle_dll(hint)) return load(*path);
    }
    return std::nullopt;
}

tl::expected<std::vector<std::uint8_t>, IoStoreError> decompress_with_library(
    const OodleLibrary& library, std::span<const std::uint8_t> compressed,
    std::uint64_t expected_size) {
    std::vector<std::uint8_t> out(expected_size, 0);
    const std::intptr_t produced =
        library.decompress(compressed.data(), static_cast<std::intptr_t>(compressed.size()),
                           out.data(), static_cast<std::intptr_t>(out.size()), 1, 0, 0, nullptr, 0,
                           nullptr, nullptr, nullptr, 0, 3);
    // The sign is tested first because the cast would turn a negative result into a large count.
    if (produced < 0 || static_cast<std::uint64_t>(produced) != expected_size) {
        return tl::unexpected(IoStoreError::oodle_size(produced, expected_size));
    }
    return out;
}

namespace {

// One decoder state per thread, made on the thread's first block and released when the thread
// ends; each decode holds it exclusively.
quillfen::DecoderState& thread_decoder_state() {
    thread_local std::unique_ptr<quillfen::DecoderState> state;
    if (!state) state = std::make_unique<quillfen::DecoderState>();
    return *state;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, IoStoreError> decompress_with_builtin(
    std::span<const std::uint8_t> compressed, std::uint64_t expected_size) {
    std::vector<std::uint8_t> out(expected_size, 0);
    auto produced = quillfen::decompress_stream(thread_decoder_state(), compressed, out);
    if (!produced)
        return tl::unexpected(IoStoreError::oodle_decode(quillfen::to_string(produced.error())));
    // A short result is an error here, unlike in the zlib branch of decode_block, which accepts a
    // shorter block.
    if (*produced != expected_size) {
        return tl::unexpected(
            IoStoreError::oodle_size(static_cast<std::int64_t>(*produced), expected_size));
    }
    return out;
}

// Only the hints of the call that runs the probe have an effect; later calls reuse its result
// whatever hints they pass.
tl::expected<std::vector<std::uint8_t>, IoStoreError> oodle_decompress(
    std::span<const std::uint8_t> compressed, std::uint64_t expected_size,
    std::span<const fs::path> hints) {
    // Filled once, by the first caller; callers arriving meanwhile wait for the probe.
    static const std::optional<OodleLibrary> library =
        probe_oodle_library(hints, &load_oodle_library);
    if (library) return decompress_with_library(*library, compressed, expected_size);
    return decompress_with_builtin(compressed, expected_size);
}

}  // namespace ue_iostore
