#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <future>
#include <stop_token>
#include <thread>

#include "process.hpp"
#include "test_support.hpp"

namespace harkwell {
namespace {

using test::ScopedTmpDir;
using test::write_script;

TEST(RunProcess, PassesEachArgumentVerbatimWithoutAShell) {
    const std::vector<std::string> args{"a b", "$HOME", "; echo no", "'quoted'", "", "*"};
    auto out = run_process("/usr/bin/printf", {"[%s]\\n", args[0], args[1], args[2], args[3], args[4], args[5]});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stdout_bytes, "[a b]\n[$HOME]\n[; echo no]\n['quoted']\n[]\n[*]\n");
    EXPECT_EQ(out->stderr_bytes, "");
}

TEST(RunProcess, ChildSeesEmptyStandardInput) {
    // cat would wait forever on an inherited terminal or pipe.
    auto out = run_process("/bin/cat", {});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stdout_bytes, "");
}

TEST(RunProcess, ReportsExitStatusAndSignal) {
    ScopedTmpDir dir;
    struct Case {
        const char* name;
        const char* script;
        std::optional<int> exit_code;
        std::optional<int> signal;
        const char* stderr_bytes;
    };
    const Case cases[] = {
        {"success", "echo out; echo err >&2; exit 0", 0, std::nullopt, "err\n"},
        {"status 3", "echo failing >&2; exit 3", 3, std::nullopt, "failing\n"},
        {"killed by SIGSEGV", "echo dying >&2; kill -SEGV $$", std::nullopt, SIGSEGV, "dying\n"},
        {"killed by SIGKILL", "kill -KILL $$", std::nullopt, SIGKILL, ""},
    };
    for (const Case& c : cases) {
        const auto script = dir.path() / "child";
        write_script(script, c.script);
        auto out = run_process(script, {});
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
        EXPECT_EQ(out->exit_code, c.exit_code) << c.name;
        EXPECT_EQ(out->signal, c.signal) << c.name;
        EXPECT_EQ(out->success(), c.exit_code == 0) << c.name;
        EXPECT_EQ(out->stderr_bytes, c.stderr_bytes) << c.name;
    }
}

TEST(RunProcess, CapturesMegabytesOnBothStreamsWithoutDeadlock) {
    ScopedTmpDir dir;
    const auto script = dir.path() / "noisy";
    // Interleaved writes far beyond a pipe's buffer on each stream: a reader
    // that drained one stream before the other would stall the child.
    write_script(script,
                 "i=0; while [ $i -lt 40 ]; do head -c 131072 /dev/zero | tr '\\0' e >&2; "
                 "head -c 65536 /dev/zero | tr '\\0' o; i=$((i+1)); done");
    auto out = run_process(script, {});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stderr_bytes, std::string(40 * 131072, 'e'));
    EXPECT_EQ(out->stdout_bytes, std::string(40 * 65536, 'o'));
}

// A tail of standard error keeps its last bytes, however much came before,
// and standard output whole.
TEST(RunProcess, KeepsTheTailOfStandardErrorAsAsked) {
    ScopedTmpDir dir;
    const auto script = dir.path() / "warner";
    write_script(script,
                 "i=0; while [ $i -lt 40 ]; do head -c 131072 /dev/zero | tr '\\0' e >&2; "
                 "head -c 65536 /dev/zero | tr '\\0' o; i=$((i+1)); done; printf 'the end' >&2");
    const std::string whole = std::string(40 * 131072, 'e') + "the end";
    struct Case {
        std::optional<std::size_t> tail;
        std::string kept;
    };
    const Case cases[] = {
        {std::nullopt, whole},
        {whole.size() + 1, whole},
        {100000, whole.substr(whole.size() - 100000)},
        {3, "end"},
        {0, ""},
    };
    for (const Case& c : cases) {
        const std::string name = c.tail ? std::to_string(*c.tail) : "no tail";
        auto out = run_process(script, {}, {}, c.tail);
        ASSERT_TRUE(out.has_value()) << name << ": " << out.error().message();
        EXPECT_TRUE(out->success()) << name;
        EXPECT_EQ(out->stderr_bytes, c.kept) << name;
        EXPECT_EQ(out->stdout_bytes, std::string(40 * 65536, 'o')) << name;
    }
}

TEST(RunProcess, StartFailuresAreOperatingSystemErrors) {
    ScopedTmpDir dir;
    const auto not_executable = dir.path() / "plain";
    test::write_file(not_executable, "#!/bin/sh\nexit 0\n");
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::errc expected;
    };
    const Case cases[] = {
        {"missing file", dir.path() / "no-such-program", std::errc::no_such_file_or_directory},
        {"missing directory", dir.path() / "missing" / "ffmpeg", std::errc::no_such_file_or_directory},
        {"not executable", not_executable, std::errc::permission_denied},
    };
    for (const Case& c : cases) {
        auto out = run_process(c.program, {});
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_TRUE(out.error() == c.expected) << c.name << ": " << out.error().message();
    }
}

// The id of a process, once it has written it to the file.
pid_t pid_from(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(RunProcess, AStopKillsTheChildAndReapsIt) {
    ScopedTmpDir dir;
    struct Case {
        const char* name;
        const char* script;  // writes its id to the file named by $1, then waits
    };
    const Case cases[] = {
        {"child reading its pipes", "echo $$ > \"$1\"; exec sleep 60"},
        // Only the process descriptor tells when it ends.
        {"child that closed both pipes", "echo $$ > \"$1\"; exec sleep 60 >&- 2>&-"},
    };
    for (const Case& c : cases) {
        const auto script = dir.path() / "waiter";
        const auto pid_file = dir.path() / "pid";
        std::filesystem::remove(pid_file);
        write_script(script, c.script);
        std::stop_source stop;
        auto running = std::async(std::launch::async, [&] { return run_process(script, {pid_file.string()}, stop.get_token()); });
        const pid_t pid = pid_from(pid_file);
        ASSERT_GT(pid, 0) << c.name;
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << c.name;
        auto out = running.get();
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_TRUE(out.error() == std::errc::operation_canceled) << c.name << ": " << out.error().message();
        // Reaped: the id names no process, not even a zombie.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << c.name;
    }
}

TEST(RunProcess, AStopRequestedBeforeStartsNothing) {
    ScopedTmpDir dir;
    const auto script = dir.path() / "marker";
    write_script(script, "touch \"$1\"");
    std::stop_source stop;
    stop.request_stop();
    auto out = run_process(script, {(dir.path() / "ran").string()}, stop.get_token());
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error() == std::errc::operation_canceled);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

// The child starts clean whatever the server holds: no signal blocked or
// ignored that the server blocks or ignores, no descriptor but its three.
TEST(RunProcess, ChildGetsDefaultSignalsAndOnlyItsStandardStreams) {
    sigset_t blocked, old_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as libraries open them

    auto out = run_process("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd"});

    ::close(leaked);
    std::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_NE(out->stdout_bytes.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out->stdout_bytes;
    // SIGPIPE is bit 13 of the ignored set.
    const auto ign = out->stdout_bytes.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    const unsigned long long ignored = std::stoull(out->stdout_bytes.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out->stdout_bytes;
    // ls itself opens one directory descriptor (3); nothing else is there.
    EXPECT_EQ(out->stdout_bytes.substr(out->stdout_bytes.find("\n0\n") + 1), "0\n1\n2\n3\n") << out->stdout_bytes;
}

}  // namespace
}  // namespace harkwell
