// Starts the real harkwell binary and talks to it over loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace harkwell::test {

using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Exit {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

// The environment of the test process with some variables changed: a value
// sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Process {
public:
    // max_files, when non-zero, bounds the child's open file descriptors.
    Process(const std::vector<std::string>& args, const EnvChanges& env = {}, const std::string& cwd = {},
            rlim_t max_files = 0) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            std::string name(entry.substr(0, entry.find('=')));
            if (env.count(name) == 0) env_text.emplace_back(entry);
        }
        for (const auto& [name, value] : env) {
            if (value) env_text.push_back(name + "=" + *value);
        }
        std::vector<std::string> argv_text;
        argv_text.emplace_back(HARKWELL_BINARY);
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
            if (max_files != 0) {
                rlimit limit{max_files, max_files};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }

    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads standard output until it contains `text`; false on time-out or
    // when the process closed it first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Waits for the process to end and collects everything it wrote.
    Exit wait(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid_, SIGKILL);
                break;
            }
            pump(static_cast<int>(left.count()));
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        Exit e;
        e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        e.out = out_;
        e.err = err_;
        return e;
    }

    // Ends the server and gives its output.
    Exit kill() { return end_with(SIGKILL); }
    Exit end_with(int sig) {
        ::kill(pid_, sig);
        return wait();
    }

    const std::string& out() const { return out_; }
    pid_t pid() const { return pid_; }

private:
    // One poll round over both pipes; false when both are closed.
    bool pump(int timeout_ms) {
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        if (n == 0) return false;
        if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return true;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
            bool is_out = fds[i].fd == out_fd_;
            if (got <= 0) {
                ::close(fds[i].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
            } else {
                (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
            }
        }
        return out_fd_ >= 0 || err_fd_ >= 0;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// A client connection to 127.0.0.1.
class Connection {
public:
    explicit Connection(std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return;
            ::close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("cannot connect");
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the server closes the connection (or the time-out).
    std::string read_all(std::chrono::milliseconds timeout = 10s) {
        std::string data = std::move(pending_);
        pending_.clear();
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        return data;
    }

    // One response framed by its Content-Length; a HEAD response has no body.
    // Empty when the server closed the connection or went quiet first.
    std::string read_response(bool head = false, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                std::string lower = pending_.substr(0, end);
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (auto at = lower.find("content-length:"); at != std::string::npos && !head) {
                    length = std::stoul(lower.substr(at + 15));
                }
                if (pending_.size() >= end + 4 + length) {
                    std::string out = pending_.substr(0, end + 4 + length);
                    pending_.erase(0, end + 4 + length);
                    return out;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return {};
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // True when the server has closed its side (a read gives end of stream).
    bool closed_by_peer(std::chrono::milliseconds timeout = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
    }

private:
    int fd_ = -1;
    std::string pending_;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

inline HttpResponse parse_response(const std::string& raw) {
    HttpResponse r;
    auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
        pos = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// A started server on a free loopback port, killed at the end of the test.
class Server {
public:
    // max_files, when non-zero, bounds the server's open file descriptors.
    explicit Server(std::vector<std::string> extra = {}, const EnvChanges& env = {}, rlim_t max_files = 0)
        : port_(free_port()) {
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        process_.emplace(args, env, std::string(), max_files);
        started_ = process_->wait_for_output("Model directory:");
    }

    bool started() const { return started_; }
    std::uint16_t port() const { return port_; }
    Process& process() { return *process_; }

    // One request on a new connection.
    HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {}) {
        Connection c(port_);
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        c.send(text);
        return parse_response(c.read_all());
    }

private:
    std::uint16_t port_;
    std::optional<Process> process_;
    bool started_ = false;
};

}  // namespace harkwell::test
