// The server's logger: one line per event on standard output.
//
// Line layout (without colours):
//   2026-01-02T03:04:05.123456Z  INFO span{a=1}: target: message name=value
// The filter comes from HARKWELL_LOG: a default level and target=level
// directives separated by commas; a directive for a target covers every
// target below it (harkwell_rs covers harkwell_rs::server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

struct Field {
    std::string name;
    std::string value;  // written as is after "name="
};

// Installs the process-wide logger: filter from HARKWELL_LOG (the default
// filter when absent or invalid), colours unless NO_COLOR is non-empty. Also
// routes the speech-model package's lines and ONNX Runtime's own messages here.
void init();

bool enabled(Level level, std::string_view target);

// Writes one whole line (never interleaved with another thread's).
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

inline void error(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    event(Level::Debug, target, message, fields);
}

// Enters a span on the current thread for the guard's lifetime. While the
// span is enabled (its level and target pass the filter), every line written
// on this thread is prefixed with "name{field=value ...}:".
class SpanGuard {
public:
    SpanGuard(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
    ~SpanGuard();
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

    // The span's prefix text, so work handed to another thread can re-enter it.
    const std::string& prefix() const noexcept { return prefix_; }

private:
    std::string prefix_;  // empty when the span is disabled
};

}  // namespace harkwell::logging
