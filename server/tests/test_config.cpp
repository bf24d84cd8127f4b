// The ffmpeg directory rules and the device-to-provider mapping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config.hpp"

namespace harkwell {
namespace {

namespace fs = std::filesystem;

TEST(AppStateRules, FfmpegDirectory) {
    auto dir = fs::temp_directory_path() / ("harkwell-config-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "ffmpeg") << "";
    fs::create_symlink(dir / "bin" / "ffmpeg", dir / "link-to-file");
    fs::create_symlink(dir / "missing", dir / "dangling");
    auto old_cwd = fs::current_path();
    fs::current_path(dir / "bin");

    struct Case {
        std::string name;
        std::optional<fs::path> given;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"existing file gives its parent", dir / "bin" / "ffmpeg", dir / "bin"},
        {"existing directory gives itself", dir / "bin", dir / "bin"},
        {"directory kept as typed", fs::path("../bin/"), fs::path("../bin/")},
        {"bare file name gives the empty path", fs::path("ffmpeg"), fs::path("")},
        {"relative file keeps a relative parent", fs::path("./ffmpeg"), fs::path(".")},
        {"link to a file: parent of the link", dir / "link-to-file", dir},
        {"nothing there", dir / "missing", std::nullopt},
        {"dangling link", dir / "dangling", std::nullopt},
        {"not a file or directory", fs::path("/dev/null"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ffmpeg_dir_from(c.given), c.expected);
    }
    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

TEST(AppStateRules, DevicesToProviders) {
    EXPECT_EQ(resolve_device(Device::Cpu, "transcription"), wrenlet::ExecutionProvider::Cpu);
    EXPECT_EQ(resolve_device(Device::Coreml, "transcription"), wrenlet::ExecutionProvider::CoreML);
    EXPECT_EQ(resolve_device(Device::Cuda, "transcription"), wrenlet::ExecutionProvider::Cpu);
    EXPECT_EQ(resolve_device(Device::Directml, "diarization"), wrenlet::ExecutionProvider::Cpu);
}

TEST(AppStateRules, PathsInDiagnosticForm) {
    EXPECT_EQ(debug_path("./models"), "\"./models\"");
    EXPECT_EQ(debug_path("a \"b\"\\c\n"), "\"a \\\"b\\\"\\\\c\\n\"");
}

}  // namespace
}  // namespace harkwell
