#pragma once

// Steam installations as the game detection reads them, for the tests that build fake ones.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_env.hpp"

namespace talvorn::testing {

// A `libraryfolders.vdf` document listing the libraries in order, laid out as Steam writes it.
inline std::string library_folders_vdf(const std::vector<std::filesystem::path>& libraries) {
    std::string body = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        body += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() +
                "\"\n\t\t\"label\"\t\t\"\"\n\t}\n";
    }
    return body + "}\n";
}

// Writes a Steam installation's `steamapps/libraryfolders.vdf`.
inline void write_library_folders(const std::filesystem::path& steam_root,
                                  const std::string& body) {
    write_file(steam_root / "steamapps/libraryfolders.vdf", body);
}

// The game's folder in a Steam library.
inline std::filesystem::path steam_game(const std::filesystem::path& library) {
    return library / "steamapps/common/Halo Campaign Evolved";
}

}  // namespace talvorn::testing
