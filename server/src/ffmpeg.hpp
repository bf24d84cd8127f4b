// The layer over the external ffprobe and ffmpeg programs: probe an upload,
// convert it to mono 16 kHz WAV, cut a piece out of a WAV file. No state;
// every call runs one child process to its end.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "process.hpp"

namespace harkwell {

// The demuxers ffprobe and ffmpeg may read an input with, given to every input
// as -format_whitelist. Uploads are bytes from the network, and left to itself
// ffmpeg picks whatever demuxer the bytes ask for: a playlist, a concat list
// or a stream description makes it open other files on this machine, or
// connections to other hosts, and read them as if the client had sent them.
// So only demuxers of self-contained audio and video files are named here;
// none that opens another resource or reads a description of one (HLS, DASH,
// concat, image sequences, SDP, RTP, RTSP, lavfi and the like). A name covers
// the demuxer's aliases ("mov" reads mp4, m4a and 3gp; "matroska" reads webm;
// "wav" reads RF64 and BW64; "ogg" reads Vorbis, Opus, Speex and FLAC in Ogg).
inline constexpr std::string_view kInputFormats =
    "wav,w64,mp3,flac,ogg,mov,matroska,aac,loas,aiff,caf,amr,amrnb,amrwb,au,wv,ape,asf,avi,mpeg,mpegts,flv,"
    "ac3,eac3,dts,dtshd,truehd,mlp,mpc,mpc8,tta,tak,oma,rm,nut,gsm,voc,dsf,xwma,shn,sox,ircam,nistsphere,qcp,"
    "wtv,dv";
// The only protocol an input is read through: the local file the server was
// handed. Nothing a demuxer reads may reach the network or another device.
inline constexpr std::string_view kInputProtocols = "file";

// ffprobe's JSON document, as far as the server reads it.
struct ProbeStream {
    std::optional<std::string> codec_type;
    std::optional<std::string> codec_name;
    std::optional<std::string> sample_rate;  // ffprobe prints the rate as a JSON string
    std::optional<std::uint32_t> channels;
};

struct ProbeFormat {
    std::optional<std::string> duration;  // seconds as text, "N/A" when unknown
};

struct ProbeOutput {
    std::vector<ProbeStream> streams;
    std::optional<ProbeFormat> format;
};

// What a probe tells the engines: the first audio stream and the format.
struct ProbeInfo {
    std::string ext;           // "." and the path's extension, "" when it has none
    double duration = 0.0;     // seconds; 0.0 when unknown
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::string codec;         // the stream's codec_name, "" when not given
    // ffprobe found no duration in the file and guessed one from the bit rate
    // of its first frames: no claim of the file's, and far off for variable
    // bit rates.
    bool duration_estimated = false;
};

struct FfmpegOptions {
    std::optional<std::string> codec;
    std::optional<std::string> bitrate;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> channels;
    bool overwrite = false;
    bool quiet = false;
    // The longest output, in seconds, whatever the input claims or holds.
    std::optional<double> max_duration;
    // A WAV output past 4 GiB becomes RF64 instead of failing.
    bool rf64 = false;
    // The most bytes the output file may take; ffmpeg stops writing there.
    std::optional<std::uint64_t> max_bytes;
};

class FfmpegError {
public:
    enum class Kind : std::uint8_t { NotFound, ExecutionFailed, ProbeFailed, NoAudioStream, ParseError, IoError };

    static FfmpegError not_found() { return FfmpegError(Kind::NotFound, {}, {}); }
    static FfmpegError execution_failed(std::string stderr_text) {
        return FfmpegError(Kind::ExecutionFailed, std::move(stderr_text), {});
    }
    static FfmpegError probe_failed(std::string stderr_text) {
        return FfmpegError(Kind::ProbeFailed, std::move(stderr_text), {});
    }
    static FfmpegError no_audio_stream() { return FfmpegError(Kind::NoAudioStream, {}, {}); }
    static FfmpegError parse_error(std::string message) { return FfmpegError(Kind::ParseError, std::move(message), {}); }
    static FfmpegError io_error(std::error_code ec) { return FfmpegError(Kind::IoError, {}, ec); }

    Kind kind() const noexcept { return kind_; }
    // The text payload of ExecutionFailed, ProbeFailed and ParseError; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // The operating-system error of IoError.
    const std::error_code& io() const noexcept { return io_; }

    // E.g. "FFPROBE execution failed: ..." or "IO error: No such file or directory".
    std::string display() const;
    // The variant name and its payload, e.g. ProbeFailed("") or
    // IoError(Os { code: 2, message: "No such file or directory" }).
    std::string diagnostic() const;

    friend bool operator==(const FfmpegError&, const FfmpegError&) = default;

private:
    FfmpegError(Kind kind, std::string text, std::error_code io) : kind_(kind), text_(std::move(text)), io_(io) {}

    Kind kind_;
    std::string text_;
    std::error_code io_;
};

// The diagnostic form of an operating-system error, shared by the engines' errors.
std::string io_error_diagnostic(const std::error_code& ec);

// Reads ffprobe's standard output strictly: one JSON object with "streams",
// unknown keys ignored, a known key twice or of the wrong type invalid, and
// nothing but white space after it. The error is the reader's message.
std::expected<ProbeOutput, std::string> parse_probe_output(std::string_view json);

// The ProbeInfo of a parsed document for the file at path: NoAudioStream when
// no stream has codec_type "audio".
std::expected<ProbeInfo, FfmpegError> probe_info(const ProbeOutput& output, const std::filesystem::path& path);

// "." and the file name's extension (not valid UTF-8 replaced by U+FFFD), or
// "" when the name has none or its only dot is its first character.
std::string path_extension(const std::filesystem::path& path);

// Seconds in the shortest decimal form that reads back as the same double,
// never in exponent form, whole values without a fraction: 0, 240, 480.5.
std::string format_seconds(double seconds);

// ffprobe's stream "sample_rate" text as Hz: an optional '+' then digits,
// at most 4294967295; anything else is 0.
std::uint32_t parse_sample_rate(std::string_view text);

// ffprobe's format "duration" text as seconds; 0.0 when it is not a number.
double parse_duration(std::string_view text);

// The arguments of each program after its path, in the order it is given
// them; the allow-list options come just before the input path.
std::vector<std::string> ffprobe_arguments(const std::filesystem::path& input);
std::vector<std::string> ffmpeg_convert_arguments(const std::filesystem::path& input,
                                                  const std::filesystem::path& output, FfmpegOptions options);
std::vector<std::string> ffmpeg_extract_chunk_arguments(const std::filesystem::path& input,
                                                        const std::filesystem::path& output,
                                                        std::optional<std::uint32_t> sample_rate,
                                                        std::optional<std::uint32_t> channels, double start,
                                                        double duration);

// Each run ends early, its child killed, when stop is requested; the error is
// then an IoError of operation_canceled.
//
// ffprobe's warnings are read only to tell whether it estimated the
// duration; a failed probe carries none of them, so its text is empty.
std::expected<ProbeInfo, FfmpegError> ffprobe_probe(const std::filesystem::path& ffmpeg_dir,
                                                    const std::filesystem::path& input, std::stop_token stop = {});

std::expected<ProcessOutput, FfmpegError> ffmpeg_convert(const std::filesystem::path& ffmpeg_dir,
                                                         const std::filesystem::path& input,
                                                         const std::filesystem::path& output, FfmpegOptions options,
                                                         std::stop_token stop = {});

std::expected<ProcessOutput, FfmpegError> ffmpeg_extract_chunk(const std::filesystem::path& ffmpeg_dir,
                                                               const std::filesystem::path& input,
                                                               const std::filesystem::path& output,
                                                               std::optional<std::uint32_t> sample_rate,
                                                               std::optional<std::uint32_t> channels, double start,
                                                               double duration, std::stop_token stop = {});

}  // namespace harkwell
