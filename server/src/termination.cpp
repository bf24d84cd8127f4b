#include "termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "process.hpp"

namespace harkwell {
namespace {

struct Cleanup {
    std::mutex mutex;
    std::filesystem::path folder;
};

// Never destroyed: the signal may come while the process exits.
Cleanup& cleanup() {
    static auto* state = new Cleanup;
    return *state;
}

sigset_t termination_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, sig);
    return set;
}

[[noreturn]] void take(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    // Children first, so none of them writes into the folder as it goes.
    stop_all_children();
    {
        std::lock_guard lock(cleanup().mutex);
        if (!cleanup().folder.empty()) {
            // A request thread may still add a file while the tree goes.
            std::error_code ignored;
            for (int attempt = 0; attempt < 3 && std::filesystem::exists(cleanup().folder, ignored); ++attempt) {
                std::filesystem::remove_all(cleanup().folder, ignored);
            }
        }
    }
    ::signal(sig, SIG_DFL);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
}

}  // namespace

void take_termination_signals() {
    const sigset_t set = termination_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(take, set).detach();
}

void remove_at_termination(std::filesystem::path folder) {
    std::lock_guard lock(cleanup().mutex);
    cleanup().folder = std::move(folder);
}

}  // namespace harkwell
