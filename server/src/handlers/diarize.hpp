// POST /diarize: an uploaded audio file in, the speaker turns as JSON out.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "http/http_types.hpp"

namespace harkwell {

inline constexpr std::string_view kDiarizeTarget = "harkwell_rs::handlers::diarize";

// Reads the upload as it arrives, then runs the diarization engine (ffmpeg
// and the wait for the model included) as one admitted job on the blocking
// pool.
boost::asio::awaitable<Response> diarize_handler(const Request& request, BodyReader& body, const AppState& state);

}  // namespace harkwell
