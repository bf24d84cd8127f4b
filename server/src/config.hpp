// The application state every handler shares, built once from the command
// line, and the mapping of device choices to execution providers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "diarizer/engine.hpp"
#include "transcriber/engine.hpp"
#include "wrenlet/execution.hpp"

namespace harkwell {

// Read-only after start-up. The engines are shared with every request that
// uses them and never replaced.
struct AppState {
    std::filesystem::path model_dir;  // canonical when it exists, else as typed
    std::string host;
    std::optional<std::filesystem::path> ffmpeg_dir;
    std::shared_ptr<TranscriberEngine> transcriber;
    std::shared_ptr<DiarizerEngine> diarizer;
    std::uint16_t port = 0;
};

// The directory holding ffmpeg and ffprobe for a --ffmpeg value: the parent
// of an existing file (lexically), an existing directory itself, else none.
std::optional<std::filesystem::path> ffmpeg_dir_from(const std::optional<std::filesystem::path>& ffmpeg);

// A path in diagnostic form, as log lines print paths: in double quotes,
// with escapes.
std::string debug_path(const std::filesystem::path& path);

// Maps a device other than Auto to the provider this build can use; devices
// not compiled in fall back to the CPU with a warning naming the role
// ("transcription" or "diarization").
wrenlet::ExecutionProvider resolve_device(Device device, std::string_view role);

// Cannot fail: missing models and a missing ffmpeg show up later.
AppState build_app_state(Args args);

}  // namespace harkwell
