// POST /diarize: an uploaded audio file in, the speaker turns as JSON out.
#pragma once

#include <string_view>

#include "config.hpp"
#include "http/http_types.hpp"

namespace harkwell {

inline constexpr std::string_view kDiarizeTarget = "harkwell_rs::handlers::diarize";

// Runs the diarization engine on the serving thread, ffmpeg and the wait for
// the model included.
Response diarize_handler(const Request& request, BodyReader& body, const AppState& state);

}  // namespace harkwell
