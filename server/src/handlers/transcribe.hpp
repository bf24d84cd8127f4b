// POST /transcribe: an uploaded audio file in, the transcription as JSON out.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "http/http_types.hpp"

namespace harkwell {

inline constexpr std::string_view kTranscribeTarget = "harkwell_rs::handlers::transcribe";

// Reads the upload as it arrives, then runs the transcription engine (ffmpeg
// and the wait for the model included) as one admitted job on the blocking
// pool.
boost::asio::awaitable<Response> transcribe_handler(const Request& request, BodyReader& body, const AppState& state);

}  // namespace harkwell
