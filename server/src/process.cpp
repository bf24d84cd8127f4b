#include "process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

extern char** environ;

namespace harkwell {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code canceled() { return std::make_error_code(std::errc::operation_canceled); }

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

// Every child run_process has started and not yet reaped, so that the
// server's end can kill them before it removes their files.
struct Children {
    std::mutex mutex;
    std::condition_variable all_gone;
    std::vector<pid_t> running;
    bool closed = false;
};

// Never destroyed: a child may still be waited for while the process exits.
Children& children() {
    static auto* registry = new Children;
    return *registry;
}

void forget_child(pid_t pid) {
    Children& all = children();
    std::lock_guard lock(all.mutex);
    std::erase(all.running, pid);
    if (all.running.empty()) all.all_gone.notify_all();
}

// What the child needs between fork and exec, made beforehand: only
// async-signal-safe calls may run there.
struct ChildSetup {
    const char* program;
    char* const* argv;
    pid_t parent;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    int status_fd;  // gets errno when exec fails; closed by a successful exec
};

[[noreturn]] void fail_child(int status_fd) {
    const int err = errno;
    (void)!::write(status_fd, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void exec_child(const ChildSetup& setup) {
    // The kernel kills the child when the thread that forked it ends; that
    // thread waits for the child, so that is the end of the server.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parent) ::_exit(127);  // the server ended before the line above
    if (::dup2(setup.stdin_fd, STDIN_FILENO) < 0 || ::dup2(setup.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(setup.stderr_fd, STDERR_FILENO) < 0) {
        fail_child(setup.status_fd);
    }
    // Nothing else of the server's (client sockets, the listener, files)
    // reaches the program; the status pipe closes with the exec too.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The server ignores broken pipes and leaves its termination signals to
    // one thread; a child starts with the defaults.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.program, setup.argv, environ);
    fail_child(setup.status_fd);
}

// Reaps the child. It is first waited for without reaping: while it is a
// zombie its id cannot be reused, so stop_all_children never signals a
// stranger.
std::error_code reap(pid_t pid, int& status) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    forget_child(pid);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

struct Drained {
    std::error_code read_error;
    bool killed = false;
};

// Reads both pipes until each reports end of file and, when the system can
// tell (exited, a process descriptor), until the child has exited; kills the
// child as soon as cancel becomes readable. On a read failure the pipes are
// closed (the child then sees a broken pipe instead of blocking on a full
// one) and the error is kept for after the child has been reaped.
Drained drain(pid_t pid, Fd& out, Fd& err, Fd& exited, Fd& cancel, std::string& out_bytes, std::string& err_bytes,
              std::optional<std::size_t> err_tail) {
    std::array<char, 65536> buffer;
    Drained result;
    const auto fail = [&](std::error_code ec) {
        if (!result.read_error) result.read_error = ec;
        out.reset();
        err.reset();
    };
    while (out.get() >= 0 || err.get() >= 0 || exited.get() >= 0) {
        // A negative descriptor is skipped by poll.
        std::array<pollfd, 4> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0},
                                  pollfd{exited.get(), POLLIN, 0}, pollfd{cancel.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fail(last_error());
            break;
        }
        if (fds[3].revents != 0) {
            ::kill(pid, SIGKILL);  // not reaped yet, so the id is still this child's
            result.killed = true;
            cancel.reset();
        }
        if (fds[2].revents != 0) exited.reset();
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Fd& fd = i == 0 ? out : err;
            std::string& sink = i == 0 ? out_bytes : err_bytes;
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                sink.append(buffer.data(), static_cast<std::size_t>(n));
                // Dropped in steps of at least the tail's size, so each byte is moved about once.
                if (i == 1 && err_tail && sink.size() > 2 * *err_tail) sink.erase(0, sink.size() - *err_tail);
            } else if (n == 0) {
                fd.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                fail(last_error());
            }
        }
    }
    return result;
}

}  // namespace

std::expected<ProcessOutput, std::error_code> run_process(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, std::stop_token stop,
                                                          std::optional<std::size_t> stderr_tail) {
    if (stop.stop_requested()) return std::unexpected(canceled());
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());
    auto status_pipe = make_pipe();
    if (!status_pipe) return std::unexpected(status_pipe.error());
    auto& [out_read, out_write] = *out_pipe;
    auto& [err_read, err_write] = *err_pipe;
    auto& [status_read, status_write] = *status_pipe;
    Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_input.get() < 0) return std::unexpected(last_error());
    // Becomes readable when stop is requested, from whatever thread asks.
    Fd cancel;
    if (stop.stop_possible()) {
        cancel = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (cancel.get() < 0) return std::unexpected(last_error());
    }

    const std::string program_text = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const ChildSetup setup{program_text.c_str(), argv.data(),    ::getpid(),         null_input.get(),
                           out_write.get(),      err_write.get(), status_write.get()};

    pid_t pid = -1;
    {
        Children& all = children();
        std::lock_guard lock(all.mutex);
        if (all.closed) return std::unexpected(canceled());
        pid = ::fork();
        if (pid == 0) exec_child(setup);
        if (pid < 0) return std::unexpected(last_error());
        all.running.push_back(pid);
    }
    out_write.reset();
    err_write.reset();
    status_write.reset();
    null_input.reset();

    // A failed exec (missing file, not executable) reports its errno, so a
    // start failure never looks like a child's exit.
    int exec_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(status_read.get(), &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    status_read.reset();
    int status = 0;
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        reap(pid, status);
        return std::unexpected(std::error_code(exec_errno, std::system_category()));
    }

    // Tells when the child has exited even after it closed both pipes, so a
    // stop is still seen then. Where the system has none, the last wait blocks.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (cancel.get() >= 0) {
        on_stop.emplace(stop, [fd = cancel.get()] {
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        });
    }

    ProcessOutput output;
    const Drained drained =
        drain(pid, out_read, err_read, exited, cancel, output.stdout_bytes, output.stderr_bytes, stderr_tail);
    if (stderr_tail && output.stderr_bytes.size() > *stderr_tail) {
        output.stderr_bytes.erase(0, output.stderr_bytes.size() - *stderr_tail);
    }
    // No callback may write to the descriptor once it is closed.
    on_stop.reset();
    if (const std::error_code wait_error = reap(pid, status)) return std::unexpected(wait_error);
    if (drained.killed) return std::unexpected(canceled());
    if (drained.read_error) return std::unexpected(drained.read_error);
    if (WIFEXITED(status)) {
        output.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        output.signal = WTERMSIG(status);
    }
    return output;
}

bool stop_all_children(std::chrono::milliseconds wait) noexcept {
    Children& all = children();
    std::unique_lock lock(all.mutex);
    all.closed = true;
    for (const pid_t pid : all.running) ::kill(pid, SIGKILL);
    // A child leaves the list once it has exited (before it is reaped), so
    // an empty list means none of them writes anything any more.
    return all.all_gone.wait_for(lock, wait, [&] { return all.running.empty(); });
}

}  // namespace harkwell
