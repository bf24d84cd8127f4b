// The transcription engine: one upload in, a timed transcript out. Owns the
// cached transcription model.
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

#include <nlohmann/json.hpp>

#include "audio_input.hpp"
#include "engine_error.hpp"
#include "ffmpeg.hpp"
#include "model_slot.hpp"
#include "wrenlet/execution.hpp"
#include "wrenlet/model_tdt.hpp"

namespace harkwell {

inline constexpr std::string_view kTranscriberTarget = "harkwell_rs::transcriber::engine";

// Longest stretch of audio given to the model at once, in seconds.
inline constexpr double kPieceSeconds = 240.0;

struct Word {
    std::string word;
    double start = 0.0;  // seconds from the start of the audio
    double end = 0.0;

    friend bool operator==(const Word&, const Word&) = default;
};

struct TranscriptSegment {
    std::string text;
    double start = 0.0;
    double end = 0.0;
    std::vector<Word> words;  // never empty

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct TranscriptionRuntime {
    double load_time = 0.0;
    double transcription_time = 0.0;
    double total_time = 0.0;
    std::string model;
    std::uint64_t chunks = 0;
};

struct TranscriptionResult {
    std::string full_text;
    std::vector<TranscriptSegment> segments;
    std::string language = "auto";
    double language_probability = 1.0;
    double duration = 0.0;
    TranscriptionRuntime runtime;
};

// Keys in field order; runtime nests as {"transcription": {...}}.
nlohmann::ordered_json to_json(const Word& word);
nlohmann::ordered_json to_json(const TranscriptSegment& segment);
nlohmann::ordered_json to_json(const TranscriptionRuntime& runtime);
nlohmann::ordered_json to_json(const TranscriptionResult& result);

// Joins word texts: a space goes before a word when text precedes it, the
// word holds a character that is not ASCII punctuation and it does not start
// with an apostrophe ("Hello" "," "world" -> "Hello, world"; "don" "'t" -> "don't").
std::string join_word_texts(const std::vector<Word>& words);

enum class TranscriberErrorKind : std::uint8_t {
    ModelNotFound,
    ModelLoadError,
    AudioLoadError,
    TranscriptionError,
    FFmpegError,
    IoError,
    Busy
};

class TranscriberError : public EngineError<TranscriberError, TranscriberErrorKind> {
public:
    static constexpr std::string_view kRunDisplay = "Transcription failed: ";
    static constexpr std::string_view kRunVariant = "TranscriptionError";

    static TranscriberError transcription_error(std::string text) {
        return with_text(Kind::TranscriptionError, std::move(text));
    }

private:
    friend class EngineError<TranscriberError, TranscriberErrorKind>;
    using EngineError::EngineError;
};

// A stretch of the audio: offset and length in seconds.
struct PieceSpan {
    double start = 0.0;
    double length = 0.0;

    friend bool operator==(const PieceSpan&, const PieceSpan&) = default;
};

// The pieces a WAV file of duration seconds is cut into when it is longer
// than one piece: up to 240 s each, a remainder under 1 s dropped, none for a
// duration that is not a number. Durations above kMaxAudioSeconds (infinity
// included) are an AudioLoadError.
std::expected<std::vector<PieceSpan>, TranscriberError> plan_pieces(double duration);

// A model item shifted by its piece's offset: the offset narrowed to a
// 32-bit float, sum, product and rounding in 32 bits, the division by 100 in 64.
Word shift_item(const wrenlet::TimedToken& item, double offset);

class TranscriberEngine {
public:
    using Slot = ModelSlot<wrenlet::ParakeetTDT>;

    // Stores its arguments with an empty model slot; checks nothing.
    TranscriberEngine(std::filesystem::path model_dir, std::string model_name,
                      std::optional<std::filesystem::path> ffmpeg_dir, wrenlet::ExecutionProvider provider);
    TranscriberEngine(const TranscriberEngine&) = delete;
    TranscriberEngine& operator=(const TranscriberEngine&) = delete;

    // Loads the model into the slot unless it is there; only ModelLoadError.
    std::expected<void, TranscriberError> preload();

    // Transcribes the file at path: words when word_timestamps, sentences
    // otherwise; persist_model keeps the model for the next run. Safe from any
    // number of threads; the model work of runs happens one at a time.
    // Every failure is a returned error. Only an exception nobody expects
    // (out of memory inside the model work) leaves this function; it
    // poisons the slot on its way out, so every later run and preload fails.
    //
    // A stop request (the client has gone) ends the run at the next step: a
    // child at work is killed, no further piece is cut or transcribed, the
    // temporary files go, and the error is an IoError or FFmpegError of
    // operation_canceled.
    std::expected<TranscriptionResult, TranscriberError> transcribe_file(const std::filesystem::path& path,
                                                                         bool word_timestamps, bool persist_model,
                                                                         std::stop_token stop = {});

    const std::filesystem::path& model_dir() const noexcept { return model_dir_; }
    const std::string& model_name() const noexcept { return model_name_; }
    const std::optional<std::filesystem::path>& ffmpeg_dir() const noexcept { return ffmpeg_dir_; }
    wrenlet::ExecutionProvider provider() const noexcept { return provider_; }
    // The model slot (also lets tests hold or poison it).
    Slot& model_slot() noexcept { return model_; }

private:
    std::expected<wrenlet::ParakeetTDT, TranscriberError> load_model() const;

    std::filesystem::path model_dir_;
    std::string model_name_;
    std::optional<std::filesystem::path> ffmpeg_dir_;
    Slot model_;
    wrenlet::ExecutionProvider provider_;
};

}  // namespace harkwell
