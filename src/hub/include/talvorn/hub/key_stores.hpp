#pragma once

// Where the hub sign-in key is kept, out of `hub_auth.json`: the session's Secret Service, or,
// where none runs, a file of its own readable only by the user, outside the data folder.

#include <filesystem>
#include <memory>
#include <optional>

#include "talvorn/platform/key_store.hpp"

namespace talvorn::hub {

struct KeyStores {
    // The Secret Service item of this data folder.
    std::shared_ptr<platform::KeyStore> secret_service;
    // The key file; null when there is no folder for it.
    std::shared_ptr<platform::KeyStore> private_file;
};

// `hub_auth.key` in the launcher's folder of the user's configuration folder
// ($XDG_CONFIG_HOME/com.ketterby808.talvorn-launcher, else ~/.config/…); none when neither base
// is usable. Worked out afresh; not created.
std::optional<std::filesystem::path> hub_key_file_path();

// The stores for the current data folder, worked out afresh: the Secret Service item whose scope
// is the data folder's path, and the key file of `hub_key_file_path`. Building them touches
// nothing; each store's calls do. Any thread.
KeyStores default_key_stores();

// A key kept as the whole content of one file, created with mode 0600 (its folder is created
// when missing) and replaced atomically. Never unavailable. Errors read "{path}: {I/O text}".
std::shared_ptr<platform::KeyStore> private_file_key_store(std::filesystem::path path);

}  // namespace talvorn::hub
