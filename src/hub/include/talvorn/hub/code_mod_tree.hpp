#pragma once

// The tree hash of a code mod's folder: one SHA-256 over every regular file below the folder, so
// that a later status can tell without a download whether the folder is still as installed.
//
// For a list of (relative path, file hash) pairs, paths "/"-separated and file hashes lower-case
// hex SHA-256 texts, the pairs are sorted by path and then by hash, comparing bytes, and SHA-256
// is fed, pair by pair, the path, one 0x00 byte, the hash and one 0x0A byte; the digest in
// lower-case hex is the tree hash. The listing order of a folder therefore never matters, and an
// empty folder hashes to the SHA-256 of no bytes.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn::hub {

// (path relative to the tree's root, lower-case hex SHA-256 of the file's content).
using TreeFiles = std::vector<std::pair<std::string, std::string>>;

// The tree hash of the pairs.
std::string tree_sha256(TreeFiles files);

// Appends a pair for every regular file below `folder` (the root itself or a folder inside it),
// with paths relative to `root`: the path's bytes as UTF-8 (ill-formed bytes become U+FFFD) with
// every "\" turned into "/". Symbolic links are skipped, never followed; so are devices, pipes
// and sockets, which hold no mod files (reading a pipe would block). Errors: "{folder}: {reason}"
// when a folder cannot be listed, the system's text alone when reading an open listing fails
// part-way, "{file}: {reason}" when a file cannot be read. Any thread.
tl::expected<void, std::string> hash_tree_files(const std::filesystem::path& root,
                                                const std::filesystem::path& folder,
                                                TreeFiles& files);

// The tree hash of everything below the folder, or the walk's error.
tl::expected<std::string, std::string> folder_tree_sha256(const std::filesystem::path& folder);

// The lobby mod, in whose folder the lobby join leaves its request for the game.
inline constexpr std::string_view lobby_mod_id = "TALVORNLobby";
// The join request and its temporary, relative to the lobby mod's folder.
inline constexpr std::string_view join_request_path = "native/pending_join.txt";
inline constexpr std::string_view join_request_temporary_path = "native/pending_join.txt.tmp";

// The files that the launcher itself writes into a code mod's folder after installing it (the
// join request of the lobby mod and its temporary), as paths relative to that folder; none for
// most mods. They change with every use and are no part of what was installed.
std::vector<std::string_view> code_mod_handover_files(std::string_view id);

// The tree hash of a code mod's folder: `folder_tree_sha256` with the mod's hand-over files left
// out, neither read nor hashed, so a join does not make the lobby mod read as changed. Installs,
// the status and the tree of the set's archive all use it.
tl::expected<std::string, std::string> code_mod_tree_sha256(std::string_view id,
                                                            const std::filesystem::path& folder);

}  // namespace talvorn::hub
