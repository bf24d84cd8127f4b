#include "audio_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "logging.hpp"
#include "text.hpp"
#include "wav.hpp"

namespace harkwell {
namespace {

bool is_wav_extension(std::string_view ext) {
    constexpr std::string_view wav = ".wav";
    return ext.size() == wav.size() && std::equal(ext.begin(), ext.end(), wav.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// Room for the header ffmpeg writes before the samples (RF64's included).
constexpr std::uint64_t kWavHeaderBytes = 4096;
constexpr std::uint64_t kSampleBytes = 2;  // the conversion's 16-bit samples

// ffprobe's codec name for the samples the reader decodes.
std::string_view codec_of(const WavSpec& spec) {
    if (spec.format == WavSampleFormat::Float) return "pcm_f32le";
    switch (spec.bits_per_sample) {
        case 8: return "pcm_u8";
        case 16: return "pcm_s16le";
        case 24: return "pcm_s24le";
        case 32: return "pcm_s32le";
        default: return "";
    }
}

// Whether a conversion stopped at its limit of `limit` seconds: it holds
// audio to within a second of it.
bool reached_limit(const std::filesystem::path& output, double limit) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(output, ec);
    if (ec || limit <= 1.0) return false;
    return size >= static_cast<std::uint64_t>((limit - 1.0) * kModelSampleRate) * kSampleBytes;
}

}  // namespace

double conversion_limit(double claimed) {
    if (!std::isfinite(claimed) || claimed <= 0.0) return kConversionLimitSeconds;
    const double margin = std::max(kMinClaimMarginSeconds, claimed * kClaimMarginShare);
    return std::min(claimed + margin, kConversionLimitSeconds);
}

std::uint64_t wav_bytes(double seconds) {
    return kWavHeaderBytes + static_cast<std::uint64_t>(std::ceil(seconds * kModelSampleRate)) * kSampleBytes;
}

bool reader_agrees(const std::filesystem::path& path, const ProbeInfo& probe) {
    auto reader = WavReader::open(path, MissingSamples::Skip);
    if (!reader) return false;
    const WavSpec& spec = reader->spec();
    if (codec_of(spec) != probe.codec || spec.channels != probe.channels || spec.sample_rate != probe.sample_rate) {
        return false;
    }
    const double frame = 1.0 / spec.sample_rate;
    const double held = static_cast<double>(reader->present() / spec.channels) * frame;
    // ffprobe prints whole microseconds.
    return std::abs(held - probe.duration) <= frame + 1e-6;
}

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

std::string past_claim_text(double claimed) {
    return fmt::format("Audio runs past the {}s its header claims", claimed);
}

std::string no_disk_room_text() {
    return "not enough temporary disk space for this audio at the moment, try again later";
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
    if (probe->sample_rate == kModelSampleRate && probe->channels == 1 && is_wav_extension(probe->ext) &&
        reader_agrees(path, *probe)) {
        if (logging::enabled(logging::Level::Debug, target)) {
            logging::debug(target, fmt::format("Audio already in correct format: {}", debug_quoted(path.string())));
        }
        return PreparedAudio(std::move(*probe), std::nullopt, path);
    }
    logging::info(target, fmt::format("Converting audio to mono 16kHz: {}ch {}Hz -> 1ch 16000Hz", probe->channels,
                                      probe->sample_rate));
    // A duration ffprobe guessed from the bit rate is no claim to hold the
    // file to: the conversion is bounded as for an unknown one.
    const double claimed = probe->duration_estimated ? 0.0 : probe->duration;
    const double limit = conversion_limit(claimed);
    FfmpegOptions options = engine_conversion_options();
    options.max_duration = limit;
    options.max_bytes = wav_bytes(limit);
    auto hold = conversion_budget().try_take(*options.max_bytes);
    if (!hold) return std::unexpected(PrepareError(NoDiskRoom{no_disk_room_text()}));
    auto file = TempFile::create(".wav");
    if (!file) return std::unexpected(PrepareError(file.error()));
    auto converted = ffmpeg_convert(ffmpeg_dir, path, file->path(), std::move(options), std::move(stop));
    if (!converted) return std::unexpected(PrepareError(std::move(converted.error())));
    // Past the global limit the engines' own duration check refuses it.
    if (limit < kConversionLimitSeconds && reached_limit(file->path(), limit)) {
        return std::unexpected(PrepareError(AudioTooLong{past_claim_text(claimed)}));
    }
    std::filesystem::path wav = file->path();
    return PreparedAudio(std::move(*probe), std::move(*file), std::move(wav), std::move(*hold));
}

std::uint64_t model_thread_count() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 8;
    return std::min<std::uint64_t>(n, 12);
}

double round_centi(double x) { return std::round(x * 100.0) / 100.0; }
double round_milli(double x) { return std::round(x * 1000.0) / 1000.0; }

}  // namespace harkwell
