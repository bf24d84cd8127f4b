// The package's logging hook. The package writes a few lines (for example a
// CoreML provider it could not register) and forwards ONNX Runtime's own
// messages; the program that embeds it decides where they go by installing a
// sink. Without a sink, errors and warnings go to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace wrenlet::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// Target of the lines ONNX Runtime itself writes.
inline constexpr std::string_view kOrtTarget = "ort";

struct Sink {
    // Whether a line at this level for this target would be written; lets
    // callers skip building a message nobody reads.
    std::function<bool(Level, std::string_view target)> enabled;
    std::function<void(Level, std::string_view target, std::string_view message)> write;
};

// Replaces the process-wide sink. Safe to call from any thread; lines being
// written at that moment go to the previous sink.
void set_sink(Sink sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace wrenlet::log
