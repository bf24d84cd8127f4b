#include "config.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "logging.hpp"
#include "text.hpp"

namespace harkwell {
namespace {

constexpr std::string_view kTarget = "harkwell_rs::config";

// The device an Auto choice becomes on this platform.
constexpr Device kPlatformDefault = Device::Cpu;

Device announce_device(Device device, std::string_view label) {
    if (device == Device::Auto) {
        logging::info(kTarget, fmt::format("{} device: auto -> {} (platform default)", label,
                                           device_debug_name(kPlatformDefault)));
        return kPlatformDefault;
    }
    logging::info(kTarget, fmt::format("{} device: {}", label, device_debug_name(device)));
    return device;
}

}  // namespace

std::optional<std::filesystem::path> ffmpeg_dir_from(const std::optional<std::filesystem::path>& ffmpeg) {
    if (!ffmpeg) return std::nullopt;
    std::error_code ec;
    auto status = std::filesystem::status(*ffmpeg, ec);  // follows symbolic links
    if (ec) return std::nullopt;
    if (std::filesystem::is_regular_file(status)) {
        // Lexical parent: "ffmpeg" gives the empty path, "/" has none.
        if (!ffmpeg->has_relative_path()) return std::nullopt;
        return ffmpeg->parent_path();
    }
    if (std::filesystem::is_directory(status)) return *ffmpeg;
    return std::nullopt;
}

std::string debug_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

wrenlet::ExecutionProvider resolve_device(Device device, std::string_view role) {
    switch (device) {
        case Device::Cpu:
            return wrenlet::ExecutionProvider::Cpu;
        case Device::Coreml:
            return wrenlet::ExecutionProvider::CoreML;
        case Device::Cuda:
            logging::warn(kTarget, fmt::format("CUDA not compiled in, falling back to CPU for {}", role));
            return wrenlet::ExecutionProvider::Cpu;
        case Device::Directml:
            logging::warn(kTarget, fmt::format("DirectML not compiled in, falling back to CPU for {}", role));
            return wrenlet::ExecutionProvider::Cpu;
        case Device::Auto:
            break;
    }
    std::fputs("internal error: entered unreachable code: resolve() should never return Auto\n", stderr);
    std::abort();
}

AppState build_app_state(Args args) {
    AppState state;
    state.ffmpeg_dir = ffmpeg_dir_from(args.ffmpeg);

    std::error_code ec;
    auto canonical = std::filesystem::canonical(args.model_dir, ec);
    state.model_dir = ec ? args.model_dir : canonical;

    Device transcription = announce_device(args.transcription_device, "Transcription");
    auto transcription_provider = resolve_device(transcription, "transcription");
    logging::info(kTarget, fmt::format("Transcription model: {}", args.transcription_model));
    state.transcriber = std::make_shared<TranscriberEngine>(state.model_dir, std::move(args.transcription_model),
                                                            state.ffmpeg_dir, transcription_provider);

    Device diarization = announce_device(args.diarization_device, "Diarization");
    auto diarization_provider = resolve_device(diarization, "diarization");
    // The diarizer replaces CoreML by the CPU with its own warning.
    state.diarizer = std::make_shared<DiarizerEngine>(state.model_dir, state.ffmpeg_dir, diarization_provider);

    state.host = std::move(args.host);
    state.port = args.port;
    return state;
}

}  // namespace harkwell
