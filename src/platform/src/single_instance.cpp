/*
 * Lets one process per folder be the running instance and has later starts pass it their
 * arguments. A lock file decides: start either takes the lock, listens on a Unix socket and serves
 * it on a thread, or finds the lock held and sends its payload to that socket. encode and decode
 * agree on the payload's form, and both ends check that the other belongs to the same user. The
 * destructor stops the thread before giving up the socket and then the lock.
 */
#include "talvorn/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "talvorn/encoding/path_text.hpp"
#include "talvorn/platform/environment.hpp"

namespace talvorn::platform {

namespace {

// Largest payload read from a second start: a working folder and a few arguments.
constexpr std::size_t max_payload = 1 << 20;

bool peer_is_us(int fd) {
    // The kernel records these credentials, not the other side. A failed query counts as a
    // stranger.
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == ::getuid();
}

tl::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return tl::make_unexpected(os_error_text(errno));
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test even when it leads to a folder.
    if (::lstat(folder.c_str(), &info) != 0) return tl::make_unexpected(os_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        return tl::make_unexpected(
            fmt::format("{} is not a folder of this user", text::path_text(folder)));
    }
    // 0755 & 0077 gives 0055, so such a folder is narrowed to 0700; a mode of 0700 gives 0 and
    // stays.
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return tl::make_unexpected(os_error_text(errno));
    }
    return {};
}

sockaddr_un address_of(const std::filesystem::path& path, bool& fits) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // Strictly less leaves room for the closing NUL: on Linux sun_path has 108 bytes, so 107
    // characters fit. Otherwise the address is left without a path and callers must not use it.
    fits = text.size() < sizeof address.sun_path;
    if (fits) std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
        // process. After a partial send the loop goes on with the rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends the payload to the running instance; false when it cannot be reached.
bool hand_over(const std::filesystem::path& socket_path, const std::string& payload) {
    bool fits = false;
    sockaddr_un address = address_of(socket_path, fits);
    if (!fits) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              peer_is_us(fd) && send_all(fd, payload);
    if (ok) {
        // Wait for the instance to close its end: the payload has then been taken.
        ::shutdown(fd, SHUT_WR);
        char byte;
        // serve sends nothing back, so this returns once it closes the connection, which it does
        // before calling its handler.
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::filesystem::path SingleInstance::default_folder(const std::filesystem::path& data_dir) {
    std::filesystem::path folder =
        user_runtime_dir() ? *user_runtime_dir() / data_dir.filename() : data_dir / "instance";
    // With 108 bytes the folder may have up to 103 characters, as "/siw" and the closing NUL take
    // 5.
    if ((folder / "siw").native().size() < sizeof(sockaddr_un{}.sun_path)) return folder;
    // A deep home folder would make the socket's path too long to bind: a private folder of
    // this user under the temporary folder serves instead (its owner and mode are checked).
    return std::filesystem::path("/tmp") /
           fmt::format("{}-{}", data_dir.filename().string(), ::getuid());
}

std::string SingleInstance::encode(const std::string& working_dir,
                                   const std::vector<std::string>& args) {
    std::string payload = working_dir;
    for (const auto& arg : args) {
        payload += '|';
        payload += arg;
    }
    // Marks the end, so that serve knows when the payload is whole. Folder "/home/u" with "a" and
    // "b" becomes "/home/u|a|b" and a NUL.
    payload += '\0';
    return payload;
}

std::pair<std::string, std::vector<std::string>> SingleInstance::decode(std::string_view payload) {
    payload = payload.substr(0, payload.find('\0'));
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = payload.find('|', start);
        // For the last piece bar is npos, and substr cuts the huge count down to what is left. An
        // empty payload still gives one empty piece, so front() is valid.
        pieces.emplace_back(payload.substr(start, bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    std::string folder = std::move(pieces.front());
    pieces.erase(pieces.begin());
    return {std::move(folder), std::move(pieces)};
}

tl::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::start(
    const std::filesystem::path& folder, const std::string& identifier,
    const std::vector<std::string>& args, const std::string& working_dir, Handler handler,
    Role& role) {
    if (auto made = private_folder(folder); !made) return tl::make_unexpected(made.error());
    // The folder carries the identifier; the short names keep the socket path within the
    // system's limit for socket addresses.
    (void)identifier;
    auto lock_path = folder / "sim";
    auto socket_path = folder / "siw";

    // The lock lasts as long as any copy of this descriptor, so O_CLOEXEC keeps started programs
    // from holding it after this process ends.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return tl::make_unexpected(os_error_text(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(lock_fd);
        if (e != EWOULDBLOCK) return tl::make_unexpected(os_error_text(e));
        // The null pointer returned here is no error: the caller must read role, which is set only
        // on the ways out without an error.
        role = hand_over(socket_path, encode(working_dir, args)) ? Role::HandedOver : Role::Alone;
        return std::unique_ptr<SingleInstance>();
    }

    // From here the guard owns the lock, so each early return below frees it through the
    // destructor.
    std::unique_ptr<SingleInstance> guard(new SingleInstance());
    guard->lock_fd_ = lock_fd;
    guard->socket_path_ = socket_path;
    guard->handler_ = std::move(handler);
    // We hold the lock, so a socket file left behind belongs to an instance that is gone.
    ::unlink(socket_path.c_str());
    bool fits = false;
    sockaddr_un address = address_of(socket_path, fits);
    if (!fits)
        return tl::make_unexpected(fmt::format("{}: path too long", text::path_text(socket_path)));
    guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (guard->listen_fd_ < 0 ||
        ::bind(guard->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(guard->listen_fd_, 8) != 0 || ::pipe2(guard->wake_fd_, O_CLOEXEC) != 0) {
        return tl::make_unexpected(os_error_text(errno));
    }
    ::chmod(socket_path.c_str(), 0600);
    // Started last, since serve reads the members set above without locking. It keeps a plain
    // pointer, which stays valid because the destructor joins the thread. The handler runs on that
    // thread, not on the caller's.
    guard->thread_ = std::thread([g = guard.get()] { g->serve(); });
    role = Role::Primary;
    return guard;
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!peer_is_us(fd)) {
            ::close(fd);
            continue;
        }
        // A peer that stalls cannot hold the guard for long.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string payload;
        char buffer[4096];
        bool complete = false;
        while (payload.size() < max_payload) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            payload.append(buffer, static_cast<std::size_t>(n));
            if (payload.find('\0') != std::string::npos) {
                complete = true;
                break;
            }
        }
        ::close(fd);
        if (!complete && payload.empty()) continue;
        auto [folder, args] = decode(payload);
        if (handler_) handler_(std::move(args), std::move(folder));
    }
}

SingleInstance::~SingleInstance() {
    // The byte wakes poll in serve, which would otherwise wait without end and block join. The
    // socket file is removed while the lock is still held, or it could be one that a new instance
    // has just bound. This must not run inside the handler, as a thread cannot join itself.
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace talvorn::platform
