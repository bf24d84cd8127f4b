// Helpers shared by the server tests: a private temporary directory that is
// also TMPDIR for the test's duration, and audio files made by the real ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "process.hpp"

namespace harkwell::test {

inline const std::filesystem::path kFfmpegDir = "/usr/bin";

// A fresh directory under the system temporary directory, set as TMPDIR
// until destroyed (the previous value is restored), then removed.
class ScopedTmpDir {
public:
    ScopedTmpDir() {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) old_ = old;
        const std::filesystem::path base = old_ ? std::filesystem::path(*old_) : std::filesystem::path("/tmp");
        std::random_device rd;
        for (;;) {
            path_ = base / ("harkwell-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(path_)) break;
        }
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTmpDir(const ScopedTmpDir&) = delete;
    ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

// Runs the real ffmpeg quietly with args; fails the test when it fails.
inline void run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-hide_banner", "-loglevel", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = run_process(kFfmpegDir / "ffmpeg", full);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_TRUE(out->success()) << out->stderr_bytes;
}

// A sine tone made by ffmpeg: seconds long, at rate and channels, encoded by
// whatever the output name's extension selects plus extra arguments.
inline void make_tone(const std::filesystem::path& out, double seconds, int rate, int channels,
                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                      ":duration=" + std::to_string(seconds),
                                  "-ac", std::to_string(channels)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out.string());
    run_ffmpeg(args);
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A shell script made executable, for what the real programs cannot be made to do.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace harkwell::test
