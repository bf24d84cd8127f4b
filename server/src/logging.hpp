// The server's logger: one line per event on standard output.
//
// Line layout (without colours):
//   2026-01-02T03:04:05.123456Z  INFO span{a=1}: target: message name=value
// The filter comes from HARKWELL_LOG: a default level and target=level
// directives separated by commas; a directive for a target covers every
// target below it (harkwell_rs covers harkwell_rs::server, not harkwell_rsx).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace harkwell::logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The most detailed level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Field {
    std::string name;
    std::string value;  // written as is after "name=" (line breaks escaped)
};

struct Directive {
    std::string target;
    LevelFilter level;
    bool operator==(const Directive&) const = default;
};

struct Filter {
    // Applies to targets no directive covers.
    LevelFilter default_level = LevelFilter::Info;
    std::vector<Directive> directives;

    // The level of the longest directive target that is the target itself or
    // one of its parents by module path; the last one wins among equals.
    LevelFilter level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const;
    bool operator==(const Filter&) const = default;
};

// Info for every target, warn for ONNX Runtime's own messages.
Filter default_filter();

// Parses "level", "target=level" and comma-separated lists of them (levels
// off, error, warn, info, debug, trace in any case; blanks around items
// ignored). A list without a bare level leaves other targets at error. Gives
// nothing when an item does not parse or there is no item at all.
std::optional<Filter> parse_filter(std::string_view text);

// The filter for a value of HARKWELL_LOG (nullptr when unset): the parsed
// value, or the default filter when it is absent, not UTF-8, empty or
// invalid. Nothing is written about a rejected value.
Filter filter_from_env_value(const char* value);

// Colours stay on unless NO_COLOR is set to non-empty UTF-8 text.
bool colour_from_env_value(const char* no_color);

// One span of the context, as it appears before the target: name{a=1 b=2}:
std::string format_span(std::string_view name, const std::vector<Field>& fields, bool colour);

// One whole line, newline included. span_context is the concatenation of
// format_span results, outermost first (empty outside spans).
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view span_context,
                        std::string_view target, std::string_view message, const std::vector<Field>& fields,
                        bool colour);

struct Options {
    Filter filter = default_filter();
    bool colour = true;
    int fd = STDOUT_FILENO;  // not owned; must stay open while the logger writes to it
};

// Filter from HARKWELL_LOG, colours from NO_COLOR, standard output.
Options options_from_env();

// Installs the process-wide logger (replacing any earlier one) and routes the
// speech-model package's lines and ONNX Runtime's own messages to it. Call it
// before the first ONNX Runtime session: the runtime's own level is fixed
// when its environment is made.
void init(Options options);
inline void init() { init(options_from_env()); }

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
inline void trace(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) {
    event(Level::Trace, target, message, fields);
}

// Enters a span on the current thread for the guard's lifetime. While the
// span is enabled (its level and target pass the filter), every line written
// on this thread is prefixed with "name{field=value ...}:"; a disabled span
// adds nothing, while the spans around it still show. Guards nest and must be
// destroyed in reverse order of creation, on the thread that made them.
class SpanGuard {
public:
    SpanGuard(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
    // Re-enters a context taken from prefix() on another thread, for example
    // in work handed to the blocking pool.
    explicit SpanGuard(std::string context);
    ~SpanGuard();
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

    // The thread's whole span context while this guard lives (outer spans
    // included), so work handed to another thread can re-enter it.
    const std::string& prefix() const noexcept { return prefix_; }

private:
    std::string prefix_;
    std::string saved_;  // the context before this guard, restored on exit
};

}  // namespace harkwell::logging
