#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

namespace talvorn::platform {

// One running launcher per user. The first start holds an exclusive lock on "<folder>/sim" and
// listens on the Unix socket "<folder>/siw"; a later
// start that finds the lock held sends its working folder and arguments there and ends. The
// folder is private to the user (0700) and both sides check the peer's uid, so no other account
// can hand links to the launcher.
class SingleInstance {
  public:
    // Receives a second start's argument list (program path first) and working folder. Called on
    // the guard's own listening thread; the shell marshals it to its main loop.
    using Handler = std::function<void(std::vector<std::string> args, std::string working_dir)>;

    enum class Role {
        Primary,     // this start runs the launcher; the guard listens until destroyed
        HandedOver,  // another instance took this start's arguments: end with exit code 0
        Alone,       // another instance holds the lock but could not be reached: run unguarded
    };

    // The folder the guard lives in: $XDG_RUNTIME_DIR/<identifier>, else <data folder>/instance,
    // else (when that path would be too long for a socket) /tmp/<identifier>-<uid>.
    static std::filesystem::path default_folder(const std::filesystem::path& data_dir);

    // Claims the guard or hands over. `args` and `working_dir` are what a hand-over sends.
    static tl::expected<std::unique_ptr<SingleInstance>, std::string> start(
        const std::filesystem::path& folder, const std::string& identifier,
        const std::vector<std::string>& args, const std::string& working_dir, Handler handler,
        Role& role);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The hand-over payload: working folder, "|", the arguments joined by "|", one NUL byte.
    static std::string encode(const std::string& working_dir, const std::vector<std::string>& args);
    // Splits a payload (up to its first NUL) at every "|" into folder and arguments.
    static std::pair<std::string, std::vector<std::string>> decode(std::string_view payload);

  private:
    SingleInstance() = default;
    void serve();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace talvorn::platform
