// Helpers shared by the server tests: a private temporary directory that is
// also TMPDIR for the test's duration, and audio files made by the real ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <iterator>
#include <sstream>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "logging.hpp"
#include "process.hpp"

namespace harkwell::test {

// Polls until the condition holds (true) or the time is up (false); it
// times nothing, only waits.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline const std::filesystem::path kFfmpegDir = "/usr/bin";

// The processes whose parent is pid, with their command names.
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...: the command may hold spaces and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') found.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
    }
    return found;
}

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

// A WAV file of 32-bit float samples (exact) or 16-bit integers.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate,
                      std::uint16_t channels, bool float_samples = true) {
    const std::uint16_t bits = float_samples ? 32 : 16;
    const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * (bits / 8));
    std::string out;
    auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    out += "RIFF";
    put(36 + data_size, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(float_samples ? 3 : 1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * (bits / 8), 4);
    put(channels * (bits / 8), 2);
    put(bits, 2);
    out += "data";
    put(data_size, 4);
    for (float sample : samples) {
        if (float_samples) {
            std::uint32_t raw;
            std::memcpy(&raw, &sample, 4);
            put(raw, 4);
        } else {
            const float clamped = std::clamp(sample, -1.0f, 32767.0f / 32768.0f);
            put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32768.0f))), 2);
        }
    }
    write_file(path, out);
}

// A shell script made executable, for what the real programs cannot be made to do.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// An ffmpeg directory holding the real ffmpeg and a wrapper around the real
// ffprobe whose JSON passes through sed_script, for what the real program
// cannot be made to report (an unknown or infinite duration).
inline std::filesystem::path wrapped_ffprobe_dir(const std::filesystem::path& dir, const std::string& sed_script) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(kFfmpegDir / "ffmpeg", dir / "ffmpeg");
    write_script(dir / "ffprobe", "set -e\n" + (kFfmpegDir / "ffprobe").string() + " \"$@\" | sed -e '" + sed_script + "'");
    return dir;
}

// Sends the server's log lines, debug and above (other targets warn and
// above), without colours, to a file
// while alive; the logger goes back to standard output afterwards.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& file) : path_(file) {
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        logging::Filter filter;
        filter.default_level = logging::LevelFilter::Warn;
        filter.directives.push_back({"harkwell_rs", logging::LevelFilter::Debug});
        logging::init(logging::Options{filter, false, fd_});
    }
    ~LogCapture() {
        logging::init(logging::Options{logging::default_filter(), false, STDOUT_FILENO});
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Names of the files made by TempFile (".tmp" and six characters) in dir or
// any folder under it (a server keeps them in a folder of its own).
inline std::vector<std::string> temp_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".tmp")) names.push_back(std::move(name));
    }
    return names;
}

// Lines of a log text that contain needle.
inline std::vector<std::string> lines_with(const std::string& log, std::string_view needle) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < log.size()) {
        std::size_t end = log.find('\n', begin);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(begin, end - begin);
        if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
        begin = end + 1;
    }
    return lines;
}

}  // namespace harkwell::test
