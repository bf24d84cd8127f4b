// The first steps both engines take with an upload: probe it and, unless it
// is already a mono 16 kHz .wav file, convert it into a temporary WAV file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "ffmpeg.hpp"
#include "tempfile.hpp"

namespace harkwell {

// The sample rate and channel count every model run takes.
inline constexpr std::uint32_t kModelSampleRate = 16000;

struct PreparedAudio {
    ProbeInfo probe;                      // of the upload itself
    std::optional<TempFile> converted;    // the conversion, removed with this record
    std::filesystem::path wav;            // the upload or the conversion

    PreparedAudio(ProbeInfo info, std::optional<TempFile> file, std::filesystem::path path)
        : probe(std::move(info)), converted(std::move(file)), wav(std::move(path)) {}
};

// A probe or conversion failure, or the temporary file's creation error.
using PrepareError = std::variant<FfmpegError, std::error_code>;

// Probes path and converts it when its probe is not 16000 Hz, 1 channel and
// a ".wav" extension in any letter case; logs the decision under target.
std::expected<PreparedAudio, PrepareError> prepare_audio(const std::filesystem::path& ffmpeg_dir,
                                                         const std::filesystem::path& path, std::string_view target);

// Intra-op threads of a model session: the hardware threads, at most 12, and
// 8 when the system does not say.
std::uint64_t model_thread_count();

// round(x * 100) / 100 and round(x * 1000) / 1000, halves away from zero.
double round_centi(double x);
double round_milli(double x);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace harkwell
