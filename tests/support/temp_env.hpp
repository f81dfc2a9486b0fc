#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace talvorn::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on
// destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& tail) const {
        return path_ / tail;
    }

  private:
    std::filesystem::path path_;
};

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR at folders inside a fresh
// temporary folder for the object's lifetime, so no test touches the real user's files.
// Other variables can be set or unset through it and are restored on destruction.
class IsolatedEnv {
  public:
    IsolatedEnv();
    ~IsolatedEnv();
    IsolatedEnv(const IsolatedEnv&) = delete;
    IsolatedEnv& operator=(const IsolatedEnv&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data_home() const { return root_ / "data"; }
    std::filesystem::path config_home() const { return root_ / "config"; }
    std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
    // The launcher's data folder under this environment (not created).
    std::filesystem::path launcher_data() const {
        return data_home() / "com.ketterby808.talvorn-launcher";
    }

    void set(const std::string& name, const std::optional<std::string>& value);

  private:
    TempDir root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace talvorn::testing
