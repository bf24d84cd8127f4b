#include "http/peer_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace harkwell {
namespace {

// The watched sockets and the thread that polls them. Entries are found by
// id, never by descriptor: a descriptor may be closed and reused while the
// thread still waits on the old one.
class Watcher {
public:
    Watcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { run(); }).detach(); }

    std::uint64_t add(int fd, std::stop_source source) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = ++next_id_;
            entries_.push_back({id, fd, std::move(source)});
        }
        wake();
        return id;
    }

    void remove(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
        }
        wake();
    }

private:
    struct Entry {
        std::uint64_t id;
        int fd;
        std::stop_source source;
    };

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    [[noreturn]] void run() {
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> ids;
        for (;;) {
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            ids.assign(1, 0);
            {
                std::lock_guard lock(mutex_);
                for (const Entry& e : entries_) {
                    // Only the hang-up events: pending data must not wake us.
                    fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
                    ids.push_back(e.id);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
            if (fds[0].revents != 0) {
                std::uint64_t drained = 0;
                (void)!::read(wake_, &drained, sizeof drained);
            }
            std::lock_guard lock(mutex_);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
                // Once stopped an entry is no longer polled; its owner removes it.
                for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                    if (it->id != ids[i]) continue;
                    it->source.request_stop();
                    it->fd = -1;
                    break;
                }
            }
        }
    }

    int wake_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

// Never destroyed: its thread runs for the life of the process.
Watcher& watcher() {
    static auto* instance = new Watcher;
    return *instance;
}

}  // namespace

PeerWatch::PeerWatch(int socket_fd) : id_(watcher().add(socket_fd, source_)) {}

PeerWatch::~PeerWatch() { watcher().remove(id_); }

}  // namespace harkwell
