// The shape both engines' errors share: six kinds in the order of the HTTP
// status table, of which only the inference failure is named per engine, and
// the refusal of a run the server has no room for at the moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "ffmpeg.hpp"
#include "text.hpp"

namespace harkwell {

// Derived supplies kRunDisplay ("Transcription failed: ") and kRunVariant
// ("TranscriptionError") for the kind numbered 3, its own inference failure.
template <class Derived, class KindEnum>
class EngineError {
public:
    using Kind = KindEnum;

    static Derived model_not_found(std::filesystem::path path) {
        Derived e(Kind::ModelNotFound);
        e.path_ = std::move(path);
        return e;
    }
    static Derived model_load_error(std::string text) { return with_text(Kind::ModelLoadError, std::move(text)); }
    static Derived audio_load_error(std::string text) { return with_text(Kind::AudioLoadError, std::move(text)); }
    static Derived ffmpeg_error(FfmpegError error) {
        Derived e(Kind::FFmpegError);
        e.ffmpeg_ = std::move(error);
        return e;
    }
    static Derived io_error(std::error_code ec) {
        Derived e(Kind::IoError);
        e.io_ = ec;
        return e;
    }
    static Derived busy(std::string text) { return with_text(Kind::Busy, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The payload text of ModelLoadError, AudioLoadError, Busy and the inference failure.
    const std::string& text() const noexcept { return text_; }
    const std::filesystem::path& path() const noexcept { return path_; }         // ModelNotFound
    const std::optional<FfmpegError>& ffmpeg() const noexcept { return ffmpeg_; }  // FFmpegError
    const std::error_code& io() const noexcept { return io_; }                   // IoError

    // E.g. "Failed to load model: ..." or "FFmpeg error: No audio stream found in file".
    std::string display() const {
        switch (kind_) {
        case Kind::ModelNotFound: return "Model not found at path: " + utf8_lossy(path_.string());
        case Kind::ModelLoadError: return "Failed to load model: " + text_;
        case Kind::AudioLoadError: return "Failed to load audio: " + text_;
        case Kind::FFmpegError: return "FFmpeg error: " + ffmpeg_->display();
        case Kind::IoError: return "IO error: " + io_.message();
        case Kind::Busy: return "Server busy: " + text_;
        default: return std::string(Derived::kRunDisplay) + text_;
        }
    }

    // The variant name and its payload, e.g. FFmpegError(NotFound).
    std::string diagnostic() const {
        switch (kind_) {
        case Kind::ModelNotFound: return "ModelNotFound(" + debug_quoted(path_.string()) + ")";
        case Kind::ModelLoadError: return "ModelLoadError(" + debug_quoted(text_) + ")";
        case Kind::AudioLoadError: return "AudioLoadError(" + debug_quoted(text_) + ")";
        case Kind::FFmpegError: return "FFmpegError(" + ffmpeg_->diagnostic() + ")";
        case Kind::IoError: return "IoError(" + io_error_diagnostic(io_) + ")";
        case Kind::Busy: return "Busy(" + debug_quoted(text_) + ")";
        default: return std::string(Derived::kRunVariant) + "(" + debug_quoted(text_) + ")";
        }
    }

protected:
    explicit EngineError(Kind kind) : kind_(kind) {}

    static Derived with_text(Kind kind, std::string text) {
        Derived e(kind);
        e.text_ = std::move(text);
        return e;
    }

private:
    Kind kind_;
    std::string text_;
    std::filesystem::path path_;
    std::optional<FfmpegError> ffmpeg_;
    std::error_code io_;
};

}  // namespace harkwell
