// The first steps both engines take with an upload: probe it and, unless it
// is already a mono 16 kHz .wav file, convert it into a temporary WAV file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "disk_budget.hpp"
#include "ffmpeg.hpp"
#include "tempfile.hpp"

namespace harkwell {

// The sample rate and channel count every model run takes.
inline constexpr std::uint32_t kModelSampleRate = 16000;

// Longest audio a run accepts (48 hours, 720 transcription pieces): a probe
// reporting more, or an infinite duration, is refused before anything is
// converted, and a conversion never writes much more.
inline constexpr double kMaxAudioSeconds = 48.0 * 3600.0;
// The output limit of a conversion: one second past the bound, so that a file
// whose header understates its length converts to something known to be
// too long and is refused rather than cut short without a word.
inline constexpr double kConversionLimitSeconds = kMaxAudioSeconds + 1.0;

// A header may understate its audio; a conversion stops this far past the
// duration the probe read from it (the larger of the two), and audio that
// runs on to there is refused. A duration the probe estimated from the bit
// rate is not read from the header and bounds nothing.
inline constexpr double kMinClaimMarginSeconds = 30.0;
inline constexpr double kClaimMarginShare = 0.1;

// The refusal of audio over kMaxAudioSeconds.
std::string too_long_text(double seconds);
// The refusal of audio that runs past what its header claims.
std::string past_claim_text(double claimed);

// Audio over the bound, found by the probe before any conversion, or audio
// found running past its claim.
struct AudioTooLong {
    std::string text;  // too_long_text or past_claim_text
};

// No room in the conversion budget for this run at the moment.
struct NoDiskRoom {
    std::string text;
};
std::string no_disk_room_text();

// The longest output, in seconds, a conversion of audio whose probe claims
// `claimed` seconds may write: the claim and its margin, within
// kConversionLimitSeconds; the limit itself when the claim is not known.
double conversion_limit(double claimed);
// The most bytes a mono 16 kHz 16-bit WAV of that many seconds takes, its
// header included.
std::uint64_t wav_bytes(double seconds);

// Whether the WAV reader reads the file at path as the probe did: the same
// sample format, channels and rate, and the samples the file holds lasting
// the probe's duration within a frame. Only then is the file read directly.
bool reader_agrees(const std::filesystem::path& path, const ProbeInfo& probe);

struct PreparedAudio {
    ProbeInfo probe;                      // of the upload itself
    DiskBudget::Hold budget;              // the conversion's share, given back after its file goes
    std::optional<TempFile> converted;    // the conversion, removed with this record
    std::filesystem::path wav;            // the upload or the conversion

    PreparedAudio(ProbeInfo info, std::optional<TempFile> file, std::filesystem::path path,
                  DiskBudget::Hold hold = {})
        : probe(std::move(info)), budget(std::move(hold)), converted(std::move(file)), wav(std::move(path)) {}
};

// The options of the engines' conversion: mono 16 kHz, overwriting the empty
// temporary file, quiet, under kConversionLimitSeconds, RF64 past 4 GiB.
FfmpegOptions engine_conversion_options();

// A probe or conversion failure, the temporary file's creation error, audio
// longer than the bound or than its claim, or no room on disk for it.
using PrepareError = std::variant<FfmpegError, std::error_code, AudioTooLong, NoDiskRoom>;

// Probes path, refuses it when the probe's duration is over the bound, and
// converts it (to RF64 when it grows past 4 GiB, and under the
// conversion_limit of what its header claims) unless its probe is 16000 Hz,
// 1 channel and a ".wav" extension in any letter case and the reader agrees
// with the probe; logs the decision under target. A conversion holds
// wav_bytes of its limit in the conversion budget for as long as its file
// lives, and is refused when they are not free. A stop request kills the
// child at work and ends with its IoError.
std::expected<PreparedAudio, PrepareError> prepare_audio(const std::filesystem::path& ffmpeg_dir,
                                                         const std::filesystem::path& path, std::string_view target,
                                                         std::stop_token stop = {});

// The error of work given up because its client has gone.
inline std::error_code abandoned() { return std::make_error_code(std::errc::operation_canceled); }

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
