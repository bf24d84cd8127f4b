// Reader for the WAV files ffmpeg writes and clients upload.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace harkwell {

enum class WavSampleFormat : std::uint8_t { Int, Float };

struct WavSpec {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    WavSampleFormat format = WavSampleFormat::Int;
};

// What to do with the samples the data chunk announces but the file does not
// hold (a file cut short, possibly in the middle of a sample).
enum class MissingSamples : std::uint8_t {
    Skip,  // keep the samples that were read whole
    Fail,  // the whole read fails
};

struct WavAudio {
    WavSpec spec;
    // Interleaved, all channels; integers divided by 2^(bits - 1), floats as stored.
    std::vector<float> samples;
};

// Reads integer PCM of 8 (unsigned), 16, 24 or 32 bits or 32-bit float PCM.
// The error is a message for the client. Memory is bounded by the file's own
// size whatever its header claims.
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path, MissingSamples missing);

}  // namespace harkwell
