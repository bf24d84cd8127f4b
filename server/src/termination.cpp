#include "termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "process.hpp"
#include "temp_folder.hpp"

namespace harkwell {
namespace {

// The asynchronous signals whose default action ends the process; the
// ones a fault raises in the faulting thread (SIGSEGV, SIGBUS, ...) cannot
// wait for another thread, and SIGKILL cannot be taken at all.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

// How long the end waits for killed children to be gone; SIGKILL leaves them
// nothing to do, so only one stuck in the kernel takes this long.
constexpr std::chrono::seconds kChildrenExitWait{5};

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
    for (const int sig : kEndingSignals) ::sigaddset(&set, sig);
    return set;
}

[[noreturn]] void take(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    // Children first, gone for good, so none of them writes into the folder
    // as it goes. Request threads may still delete their files (the ones the
    // killed children were writing) or add one meanwhile; remove_tree takes
    // both in its stride.
    stop_all_children(kChildrenExitWait);
    {
        std::lock_guard lock(cleanup().mutex);
        if (!cleanup().folder.empty()) remove_tree(cleanup().folder);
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
