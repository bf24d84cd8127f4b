// Reader for the WAV files ffmpeg writes and clients upload.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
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

// An open WAV file whose samples are read in order, a block at a time, so a
// long recording need not be held in memory. Integer PCM of 8 (unsigned), 16,
// 24 or 32 bits or 32-bit float PCM; errors are messages for the client.
class WavReader {
public:
    // Reads the header. With MissingSamples::Fail a file already shorter than
    // its data chunk announces is refused here.
    static std::expected<WavReader, std::string> open(const std::filesystem::path& path, MissingSamples missing);

    const WavSpec& spec() const noexcept { return spec_; }
    // Samples (all channels together) the data chunk announces, and those of
    // them the file held whole when it was opened.
    std::uint64_t announced() const noexcept { return announced_; }
    std::uint64_t present() const noexcept { return present_; }

    // The next samples, interleaved, as floats: integers divided by
    // 2^(bits - 1), floats as stored. Fills out unless the samples end first
    // and returns how many it wrote, 0 at the end. With MissingSamples::Fail
    // an end of file before every announced sample is an error.
    std::expected<std::size_t, std::string> read(std::span<float> out);

private:
    class File {
    public:
        explicit File(int fd) noexcept : fd_(fd) {}
        File(File&& other) noexcept;
        File& operator=(File&& other) noexcept;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        ~File();
        int fd() const noexcept { return fd_; }
        // Reads up to size bytes at the current position; fewer only at end of file.
        std::expected<std::size_t, std::string> read(void* data, std::size_t size);

    private:
        int fd_;
    };

    WavReader(File file, WavSpec spec, MissingSamples missing)
        : file_(std::move(file)), spec_(spec), missing_(missing) {}
    std::string cut_short(std::uint64_t whole) const;

    File file_;
    WavSpec spec_;
    MissingSamples missing_;
    std::size_t sample_bytes_ = 1;
    std::uint64_t announced_ = 0;
    std::uint64_t present_ = 0;
    std::uint64_t remaining_ = 0;  // announced samples not yet read
    std::uint64_t read_ = 0;
    std::vector<unsigned char> block_;
    std::size_t block_samples_ = 1;
};

// The whole file at once, read by a WavReader. Memory is bounded by the
// file's own size whatever its header claims.
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path, MissingSamples missing);

}  // namespace harkwell
