#include "audio_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "logging.hpp"
#include "text.hpp"

namespace harkwell {
namespace {

bool is_wav_extension(std::string_view ext) {
    constexpr std::string_view wav = ".wav";
    return ext.size() == wav.size() && std::equal(ext.begin(), ext.end(), wav.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

FfmpegOptions engine_conversion_options() {
    FfmpegOptions options;
    options.sample_rate = kModelSampleRate;
    options.channels = 1;
    options.overwrite = true;
    options.quiet = true;
    options.max_duration = kConversionLimitSeconds;
    options.rf64 = true;
    return options;
}

std::string too_long_text(double seconds) {
    return fmt::format("Audio duration {}s exceeds the supported maximum of {:.0f}s", seconds, kMaxAudioSeconds);
}

std::expected<PreparedAudio, PrepareError> prepare_audio(const std::filesystem::path& ffmpeg_dir,
                                                         const std::filesystem::path& path, std::string_view target,
                                                         std::stop_token stop) {
    auto probe = ffprobe_probe(ffmpeg_dir, path, stop);
    if (!probe) return std::unexpected(PrepareError(std::move(probe.error())));
    // An unknown duration (0.0, or not a number) goes on: the conversion's
    // own limit bounds it.
    if (probe->duration > kMaxAudioSeconds) {
        return std::unexpected(PrepareError(AudioTooLong{too_long_text(probe->duration)}));
    }
    if (probe->sample_rate == kModelSampleRate && probe->channels == 1 && is_wav_extension(probe->ext)) {
        if (logging::enabled(logging::Level::Debug, target)) {
            logging::debug(target, fmt::format("Audio already in correct format: {}", debug_quoted(path.string())));
        }
        return PreparedAudio(std::move(*probe), std::nullopt, path);
    }
    logging::info(target, fmt::format("Converting audio to mono 16kHz: {}ch {}Hz -> 1ch 16000Hz", probe->channels,
                                      probe->sample_rate));
    auto file = TempFile::create(".wav");
    if (!file) return std::unexpected(PrepareError(file.error()));
    auto converted = ffmpeg_convert(ffmpeg_dir, path, file->path(), engine_conversion_options(), std::move(stop));
    if (!converted) return std::unexpected(PrepareError(std::move(converted.error())));
    std::filesystem::path wav = file->path();
    return PreparedAudio(std::move(*probe), std::move(*file), std::move(wav));
}

std::uint64_t model_thread_count() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 8;
    return std::min<std::uint64_t>(n, 12);
}

double round_centi(double x) { return std::round(x * 100.0) / 100.0; }
double round_milli(double x) { return std::round(x * 1000.0) / 1000.0; }

}  // namespace harkwell
