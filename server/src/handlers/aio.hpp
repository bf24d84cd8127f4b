// POST /inference: transcript, speaker turns and their merge from one upload.
// Both engines run on the blocking pool, admitted as jobs (one slot for a
// sequential run, two for a parallel one); the request's coroutine only
// waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "diarizer/engine.hpp"
#include "handlers/upload.hpp"
#include "http/http_types.hpp"
#include "merge/merge.hpp"
#include "transcriber/engine.hpp"

namespace harkwell {

inline constexpr std::string_view kAioTarget = "harkwell_rs::handlers::aio";
// Below this many hardware threads the two engines would only fight over
// cores, so they run one after the other.
inline constexpr std::size_t kParallelThreadThreshold = 12;

class AioError {
public:
    enum class Kind : std::uint8_t { Transcription, Diarization };

    static AioError transcription(TranscriberError error) { return AioError(std::move(error)); }
    static AioError diarization(DiarizerError error) { return AioError(std::move(error)); }

    Kind kind() const noexcept { return error_.index() == 0 ? Kind::Transcription : Kind::Diarization; }
    // Null unless the kind matches.
    const TranscriberError* transcriber() const noexcept { return std::get_if<TranscriberError>(&error_); }
    const DiarizerError* diarizer() const noexcept { return std::get_if<DiarizerError>(&error_); }

    // "Transcription error: {}" or "Diarization error: {}" around the held
    // error's display text.
    std::string display() const;
    // The held error's status.
    EngineStatus status() const;

private:
    explicit AioError(TranscriberError error) : error_(std::move(error)) {}
    explicit AioError(DiarizerError error) : error_(std::move(error)) {}
    std::variant<TranscriberError, DiarizerError> error_;
};

struct DiarizationRuntime {
    double total_time = 0.0;  // the diarization's analysis_duration_seconds
    std::uint64_t unique_speakers = 0;
};

struct AioRuntime {
    TranscriptionRuntime transcription;
    DiarizationRuntime diarization;
    double total_analysis_time = 0.0;  // seconds of the engine phase, to 0.01
    bool parallel_execution = false;
};

struct AioResponse {
    std::string full_text;
    std::vector<MergedSegment> segments;
    std::string language;
    double language_probability = 0.0;
    double duration = 0.0;
    AioRuntime runtime;
};

// Keys in field order; numbers that are not finite are written as null.
nlohmann::ordered_json to_json(const AioResponse& response);

using TranscriptionJob = std::function<std::expected<TranscriptionResult, TranscriberError>()>;
using DiarizationJob = std::function<std::expected<DiarizationResult, DiarizerError>()>;

struct EngineResults {
    TranscriptionResult transcription;
    DiarizationResult diarization;
};

// Runs both jobs on the blocking pool, one after the other when sequential
// (an engine error skips the job not yet started), else at once. A parallel
// run waits for both unless one ends abnormally (an exception escapes it),
// and reports the transcription's error before the diarization's. An
// abnormal end becomes an engine error holding the pool's description.
boost::asio::awaitable<std::expected<EngineResults, AioError>> run_engines(TranscriptionJob transcribe,
                                                                           DiarizationJob diarize, bool sequential);

// The 200 body from both results; elapsed is the engine phase in seconds.
AioResponse build_aio_response(TranscriptionResult transcription, const DiarizationResult& diarization,
                               bool word_detail, double elapsed, bool parallel);

boost::asio::awaitable<Response> aio_handler(const Request& request, BodyReader& body, const AppState& state);

}  // namespace harkwell
