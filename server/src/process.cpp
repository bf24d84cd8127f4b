#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

extern char** environ;

namespace harkwell {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Both ends close on exec, so a child started by another thread at the same
// time never inherits them (an inherited write end would hold our reads open
// until that unrelated child exits).
std::expected<std::array<Fd, 2>, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return std::array<Fd, 2>{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() {
        if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    int init_error() const noexcept { return error_; }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int error_ = 0;
};

// Reads both pipes until each reports end of file. On a read failure the
// pipes are closed (the child then sees a broken pipe instead of blocking on
// a full one) and the error is returned once the child has been reaped.
std::error_code drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
    std::array<char, 65536> buffer;
    while (out.get() >= 0 || err.get() >= 0) {
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
        // A negative descriptor is skipped by poll.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out : err;
            std::string& sink = i == 0 ? out_bytes : err_bytes;
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                sink.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                fd.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return last_error();
            }
        }
    }
    return {};
}

}  // namespace

std::expected<ProcessOutput, std::error_code> run_process(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());
    auto& [out_read, out_write] = *out_pipe;
    auto& [err_read, err_write] = *err_pipe;

    SpawnActions actions;
    if (actions.init_error() != 0) return std::unexpected(std::error_code(actions.init_error(), std::system_category()));
    // dup2 clears close-on-exec on the child's copies only.
    for (int rc : {::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                   ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO),
                   ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO)}) {
        if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    }

    const std::string program_text = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // glibc's posix_spawn reports a failed exec (missing file, not executable)
    // as its return value, so start failures never look like a child's exit.
    pid_t pid = -1;
    const int spawn_rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (spawn_rc != 0) return std::unexpected(std::error_code(spawn_rc, std::system_category()));
    out_write.reset();
    err_write.reset();

    ProcessOutput output;
    const std::error_code read_error = drain(out_read, err_read, output.stdout_bytes, output.stderr_bytes);
    out_read.reset();
    err_read.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    if (read_error) return std::unexpected(read_error);
    if (WIFEXITED(status)) {
        output.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        output.signal = WTERMSIG(status);
    }
    return output;
}

}  // namespace harkwell
