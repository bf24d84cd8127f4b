// Stand-in for the server logger until it lands; removed on merge.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "logging.hpp"

namespace harkwell::logging {
namespace {
thread_local std::string span_context;
std::mutex write_mutex;
Level max_level = Level::Info;
const char* level_text(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "";
}
}  // namespace

void init() {
    const char* v = std::getenv("HARKWELL_LOG");
    if (v && std::string_view(v) == "debug") max_level = Level::Debug;
    if (v && std::string_view(v) == "trace") max_level = Level::Trace;
}

bool enabled(Level level, std::string_view) { return level <= max_level; }

void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    if (!enabled(level, target)) return;
    auto now = std::chrono::system_clock::now();
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}{}: {}",
                                   std::chrono::floor<std::chrono::microseconds>(now), level_text(level),
                                   span_context.empty() ? "" : span_context + " ", target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    line += '\n';
    std::lock_guard lock(write_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

SpanGuard::SpanGuard(Level level, std::string_view target, std::string name, std::vector<Field> fields) {
    if (!enabled(level, target)) return;
    std::string text = name + "{";
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? " " : "") + fields[i].name + "=" + fields[i].value;
    text += "}:";
    prefix_ = text;
    span_context += text;
}

SpanGuard::~SpanGuard() {
    if (!prefix_.empty()) span_context.resize(span_context.size() - prefix_.size());
}

}  // namespace harkwell::logging
