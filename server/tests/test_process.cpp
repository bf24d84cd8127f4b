#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
}  // namespace harkwell
