// POST /transcribe: an uploaded audio file in, the transcription as JSON out.
#pragma once

#include <string_view>

#include "config.hpp"
#include "http/http_types.hpp"

namespace harkwell {

inline constexpr std::string_view kTranscribeTarget = "harkwell_rs::handlers::transcribe";

// Runs the transcription engine on the serving thread, ffmpeg and the wait
// for the model included.
Response transcribe_handler(const Request& request, BodyReader& body, const AppState& state);

}  // namespace harkwell
