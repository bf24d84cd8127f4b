// Runs an external program to completion and collects what it printed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace harkwell {

// How a child ended and everything it wrote.
struct ProcessOutput {
    // Exit status when the child exited normally; absent when a signal ended it.
    std::optional<int> exit_code;
    // The signal that ended the child; absent when it exited normally.
    std::optional<int> signal;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const noexcept { return exit_code == 0; }
};

// Starts program with args (each one argument of its own, no shell involved),
// an empty standard input, the server's environment and working directory,
// default signal handling, and blocks until it has exited. Standard output
// and standard error are read at the same time, so a child filling either
// pipe never stalls. An error is the operating system's reason the child
// could not be started, read or waited for.
//
// The child never outlives the server: it is killed when the thread that
// started it ends, which is when the process ends, however it ends. When stop
// is requested (its caller has lost interest) the child is killed at once and
// reaped, and the error is operation_canceled; a stop requested before the
// call starts nothing.
//
// With stderr_tail, only the last that many bytes of standard error are
// kept; the rest is still read, so the child never stalls on it.
std::expected<ProcessOutput, std::error_code> run_process(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          std::stop_token stop = {},
                                                          std::optional<std::size_t> stderr_tail = std::nullopt);

// For the end of the server: kills every child run_process has running,
// makes every later call fail with operation_canceled and waits up to
// `wait` until each killed child has exited; false when some had not by
// then. Safe from any thread.
bool stop_all_children(std::chrono::milliseconds wait) noexcept;

}  // namespace harkwell
