/*
 * Builds the places where the hub sign-in key can be kept, both behind the platform::KeyStore
 * interface. default_key_stores fills in a secret service store scoped to the data folder, and a
 * file store under the user's config base when that base is known. The file store reads or writes
 * the disk on each call and holds nothing but its path.
 */
#include "talvorn/hub/key_stores.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/common/error_text.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/files/files.hpp"
#include "talvorn/platform/environment.hpp"

namespace talvorn::hub {

namespace {

constexpr const char* key_file = "hub_auth.key";
constexpr const char* schema_name = "com.ketterby808.talvorn-launcher.HubKey";
constexpr const char* item_label = "TALVORN Launcher hub sign-in";

class PrivateFileKeyStore final : public platform::KeyStore {
  public:
    explicit PrivateFileKeyStore(std::filesystem::path path) : path_(std::move(path)) {}

    // The parent folder is made first, so a missing config folder does not fail the write. The key
    // is then replaced as a whole with private_mode permissions.
    tl::expected<void, platform::KeyStoreError> store(std::string_view secret) override {
        if (auto made = files::create_dirs(path_.parent_path()); !made) return fail(made.error());
        if (auto written = files::write_atomic(path_, secret, files::private_mode); !written) {
            return fail(written.error());
        }
        return {};
    }

    tl::expected<std::optional<std::string>, platform::KeyStoreError> look_up() override {
        auto bytes = files::read_bytes(path_);
        if (!bytes) {
            // No file means no key is stored, which is a valid answer and not an error. An empty
            // file is different: it yields an empty string.
            if (bytes.error().not_found()) return std::optional<std::string>{};
            return tl::make_unexpected(failure(bytes.error().text));
        }
        return std::optional<std::string>(std::move(*bytes));
    }

    tl::expected<void, platform::KeyStoreError> erase() override {
        // A file that is already gone counts as erased, so a second erase succeeds.
        if (std::remove(path_.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
        return {};
    }

    std::string location() const override { return path_.string(); }

  private:
    platform::KeyStoreError failure(const std::string& text) const {
        return platform::KeyStoreError{false, fmt::format("{}: {}", text::path_text(path_), text)};
    }
    tl::unexpected<platform::KeyStoreError> fail(const std::string& text) const {
        return tl::make_unexpected(failure(text));
    }

    std::filesystem::path path_;
};

}  // namespace

std::optional<std::filesystem::path> hub_key_file_path() {
    auto base = platform::user_config_base();
    if (!base) return std::nullopt;
    return *base / app_identifier / key_file;
}

KeyStores default_key_stores() {
    KeyStores stores;
    // The scope names the data folder by its absolute path, so each data folder has its own key.
    std::error_code error;
    auto folder = std::filesystem::absolute(data_dir(), error);
    // On failure std::filesystem::absolute returns an empty path, so the folder is set again to
    // the path as given.
    if (error) folder = data_dir();
    stores.secret_service =
        platform::secret_service_key_store(schema_name, item_label, folder.string());
    if (auto path = hub_key_file_path()) stores.private_file = private_file_key_store(*path);
    return stores;
}

std::shared_ptr<platform::KeyStore> private_file_key_store(std::filesystem::path path) {
    return std::make_shared<PrivateFileKeyStore>(std::move(path));
}

}  // namespace talvorn::hub
