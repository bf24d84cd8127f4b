#include "logging.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <utility>

#include "text.hpp"
#include "wrenlet/log.hpp"

namespace harkwell::logging {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_text(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "ERROR";
}

std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    }
    return "\x1b[31m";
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
    if (colour) out.append(style);
    out.append(text);
    if (colour) out.append(kReset);
}

// A message or value with a line break would split the event over several
// lines, and control characters would change how the rest of it shows, so
// they are written as escapes.
void append_escaped(std::string& out, std::string_view text) { out.append(log_escaped(text)); }

void append_fields(std::string& out, const std::vector<Field>& fields, bool colour, bool leading_space) {
    for (const Field& field : fields) {
        if (leading_space) out.push_back(' ');
        leading_space = true;
        append_styled(out, kItalic, field.name, colour);
        out.push_back('=');
        append_escaped(out, field.value);
    }
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

std::optional<LevelFilter> parse_level(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    for (const auto& [name, level] : kNames) {
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same) return level;
    }
    return std::nullopt;
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A module path: words of letters, digits and underscores joined by "::".
bool is_target(std::string_view text) {
    if (text.empty()) return false;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < text.size() && is_word_char(text[i])) ++i;
        if (i == start) return false;
        if (i == text.size()) return true;
        if (text.substr(i, 2) != "::") return false;
        i += 2;
    }
}

bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::array<char32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

void write_all(int fd, std::string_view line) {
    while (!line.empty()) {
        ssize_t written = ::write(fd, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log stream
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

struct Logger {
    Options options;
};

std::mutex logger_mutex;
std::shared_ptr<const Logger> current_logger = std::make_shared<const Logger>(Logger{Options{.colour = false}});

// Held for the whole write, so a line that takes several write calls is
// still never split by another thread's line.
std::mutex write_mutex;

std::shared_ptr<const Logger> load() {
    std::lock_guard lock(logger_mutex);
    return current_logger;
}

thread_local std::string span_context;

}  // namespace

LevelFilter Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const Directive& directive : directives) {
        if (covers(directive.target, target) && (!best || directive.target.size() >= best->target.size())) {
            best = &directive;
        }
    }
    return best ? best->level : default_level;
}

bool Filter::enabled(Level level, std::string_view target) const {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(level_for(target));
}

Filter default_filter() {
    return Filter{LevelFilter::Info, {Directive{std::string(wrenlet::log::kOrtTarget), LevelFilter::Warn}}};
}

std::optional<Filter> parse_filter(std::string_view text) {
    Filter filter{LevelFilter::Error, {}};
    bool any = false;
    while (true) {
        auto comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level(item);
                if (!level) return std::nullopt;
                filter.default_level = *level;
            } else {
                std::string_view target = trim(item.substr(0, equals));
                auto level = parse_level(trim(item.substr(equals + 1)));
                if (!level || !is_target(target)) return std::nullopt;
                filter.directives.push_back(Directive{std::string(target), *level});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return filter;
}

Filter filter_from_env_value(const char* value) {
    if (value && valid_utf8(value)) {
        if (auto filter = parse_filter(value)) return *std::move(filter);
    }
    return default_filter();
}

bool colour_from_env_value(const char* no_color) {
    return !(no_color && *no_color && valid_utf8(no_color));
}

std::string format_span(std::string_view name, const std::vector<Field>& fields, bool colour) {
    std::string out;
    append_styled(out, kBold, name, colour);
    if (!fields.empty()) {
        out.push_back('{');
        append_fields(out, fields, colour, false);
        out.push_back('}');
    }
    append_styled(out, kDim, ":", colour);
    return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view span_context,
                        std::string_view target, std::string_view message, const std::vector<Field>& fields,
                        bool colour) {
    auto since_epoch = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch());
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto micros = (since_epoch - seconds).count();
    std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);

    std::string line;
    line.reserve(96 + span_context.size() + target.size() + message.size());
    append_styled(line,
                  kDim,
                  fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                              utc.tm_year + 1900,
                              utc.tm_mon + 1,
                              utc.tm_mday,
                              utc.tm_hour,
                              utc.tm_min,
                              utc.tm_sec,
                              micros),
                  colour);
    line.push_back(' ');
    append_styled(line, level_colour(level), level_text(level), colour);
    line.push_back(' ');
    if (!span_context.empty()) {
        line.append(span_context);
        line.push_back(' ');
    }
    append_styled(line, kDim, target, colour);
    append_styled(line, kDim, ":", colour);
    line.push_back(' ');
    append_escaped(line, message);
    append_fields(line, fields, colour, !message.empty());
    line.push_back('\n');
    return line;
}

Options options_from_env() {
    Options options;
    options.filter = filter_from_env_value(std::getenv("HARKWELL_LOG"));
    options.colour = colour_from_env_value(std::getenv("NO_COLOR"));
    return options;
}

void init(Options options) {
    auto next = std::make_shared<const Logger>(Logger{std::move(options)});
    {
        std::lock_guard lock(logger_mutex);
        current_logger = std::move(next);
    }
    // The package shares the level numbering, so levels convert one to one.
    wrenlet::log::set_sink(wrenlet::log::Sink{
        [](wrenlet::log::Level level, std::string_view target) {
            return enabled(static_cast<Level>(level), target);
        },
        [](wrenlet::log::Level level, std::string_view target, std::string_view message) {
            event(static_cast<Level>(level), target, message);
        },
    });
}

bool enabled(Level level, std::string_view target) {
    return load()->options.filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    auto logger = load();
    if (!logger->options.filter.enabled(level, target)) return;
    std::string line = format_line(
        std::chrono::system_clock::now(), level, span_context, target, message, fields, logger->options.colour);
    std::lock_guard lock(write_mutex);
    write_all(logger->options.fd, line);
}

SpanGuard::SpanGuard(Level level, std::string_view target, std::string name, std::vector<Field> fields)
    : saved_(span_context) {
    auto logger = load();
    if (logger->options.filter.enabled(level, target)) {
        span_context.append(format_span(name, fields, logger->options.colour));
    }
    prefix_ = span_context;
}

SpanGuard::SpanGuard(std::string context) : prefix_(std::move(context)), saved_(span_context) {
    span_context = prefix_;
}

SpanGuard::~SpanGuard() { span_context = std::move(saved_); }

}  // namespace harkwell::logging
