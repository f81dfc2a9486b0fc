#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ue_iostore/error.hpp"

namespace ue_iostore {

// The export `OodleLZ_Decompress` of the game's Oodle library: source, source length,
// destination, destination length, then ten more arguments; returns the bytes produced.
using OodleDecompressFn = std::intptr_t (*)(
    const std::uint8_t* source, std::intptr_t source_length, std::uint8_t* destination,
    std::intptr_t destination_length, std::int32_t fuzz, std::int32_t crc, std::int32_t verbose,
    std::uint8_t* dictionary_base, std::intptr_t dictionary_size, void* callback,
    void* callback_data, void* scratch, std::intptr_t scratch_size, std::int32_t thread_phase);

// A loaded Oodle library. It stays loaded for the rest of the process.
struct OodleLibrary {
    std::filesystem::path path;
    void* library = nullptr;
    OodleDecompressFn decompress = nullptr;
};

// Loads the library file and resolves its export; nothing when either step fails.
using OodleLoader = std::function<std::optional<OodleLibrary>(const std::filesystem::path&)>;

// The loader of this platform. The game's Oodle library is a Windows library, which cannot be
// loaded here: it always gives nothing, so the built-in decoder decodes every block.
std::optional<OodleLibrary> load_oodle_library(const std::filesystem::path& path);

// Decodes one Oodle block into exactly `expected_size` bytes. The first call of the process
// probes its hints for the game's library (later hints are not looked at); without a library the
// built-in decoder runs with the calling thread's own decoder state. Fails with OodleDecode when
// the decoder rejects the data and OodleSize when it produces another count.
tl::expected<std::vector<std::uint8_t>, IoStoreError> oodle_decompress(
    std::span<const std::uint8_t> compressed, std::uint64_t expected_size,
    std::span<const std::filesystem::path> hints);

// The probe behind the once-per-process cell: the first hint that `locate_oodle_dll` turns into
// a path ends the search and is handed to `load`; no later hint is tried.
std::optional<OodleLibrary> probe_oodle_library(std::span<const std::filesystem::path> hints,
                                                const OodleLoader& load);

// Decodes with a loaded library; a result other than `expected_size` is OodleSize.
tl::expected<std::vector<std::uint8_t>, IoStoreError> decompress_with_library(
    const OodleLibrary& library, std::span<const std::uint8_t> compressed,
    std::uint64_t expected_size);

// Decodes with the built-in decoder and the calling thread's decoder state.
tl::expected<std::vector<std::uint8_t>, IoStoreError> decompress_with_builtin(
    std::span<const std::uint8_t> compressed, std::uint64_t expected_size);

// A hint that is an existing file is the answer; in an existing folder, the entry with the
// highest library version (the later one among equals); anything else gives nothing.
std::optional<std::filesystem::path> locate_oodle_dll(const std::filesystem::path& hint);

// N of a file name "oo2core_" N "_win64.dll" (ASCII case ignored, N an unsigned 32-bit decimal
// with an optional leading "+").
std::optional<std::uint32_t> oodle_dll_version(std::string_view file_name);

}  // namespace ue_iostore
