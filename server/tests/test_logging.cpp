#include "logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wrenlet/log.hpp"

namespace harkwell::logging {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point example_time() {
    return std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 123456us;
}

TEST(LogLine, LayoutWithoutColours) {
    const std::string request_span =
        format_span("request", {{"method", "GET"}, {"uri", "/health?x=1"}, {"version", "HTTP/1.1"}}, false);
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point time;
        Level level;
        std::string spans;
        std::string target;
        std::string message;
        std::vector<Field> fields;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"info line of start-up", example_time(), Level::Info, "", "harkwell_rs::server",
         "Starting Harkwell API server on 0.0.0.0:9090", {},
         "2026-01-02T03:04:05.123456Z  INFO harkwell_rs::server: Starting Harkwell API server on 0.0.0.0:9090\n"},
        {"warn is padded", example_time(), Level::Warn, "", "harkwell_rs",
         "FFMPEG not found - audio conversion will be unavailable", {},
         "2026-01-02T03:04:05.123456Z  WARN harkwell_rs: FFMPEG not found - audio conversion will be unavailable\n"},
        {"error with fields", example_time(), Level::Error, "", "tower_http::trace::on_failure", "response failed",
         {{"classification", "Status code: 503 Service Unavailable"}, {"latency", "12 ms"}},
         "2026-01-02T03:04:05.123456Z ERROR tower_http::trace::on_failure: response failed "
         "classification=Status code: 503 Service Unavailable latency=12 ms\n"},
        {"debug inside the request span", example_time(), Level::Debug, request_span, "tower_http::trace::on_response",
         "finished processing request", {{"latency", "0 ms"}, {"status", "200"}},
         "2026-01-02T03:04:05.123456Z DEBUG request{method=GET uri=/health?x=1 version=HTTP/1.1}: "
         "tower_http::trace::on_response: finished processing request latency=0 ms status=200\n"},
        {"nested spans, outermost first, one without fields", example_time(), Level::Trace,
         request_span + format_span("piece", {}, false), "harkwell_rs::transcriber::engine", "done", {},
         "2026-01-02T03:04:05.123456Z TRACE request{method=GET uri=/health?x=1 version=HTTP/1.1}:piece: "
         "harkwell_rs::transcriber::engine: done\n"},
        {"microseconds are truncated, not rounded",
         std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s + 999999999ns, Level::Info, "",
         "t", "m", {}, "1999-12-31T23:59:59.999999Z  INFO t: m\n"},
        {"whole second keeps six zeros", std::chrono::sys_days{std::chrono::year{2026} / 7 / 9}, Level::Info, "",
         "t", "m", {}, "2026-07-09T00:00:00.000000Z  INFO t: m\n"},
        {"line breaks in message and values stay on one line", example_time(), Level::Info, "", "t",
         "two\nlines\r", {{"path", "a\nb"}}, "2026-01-02T03:04:05.123456Z  INFO t: two\\nlines\\r path=a\\nb\n"},
        {"fields without a message", example_time(), Level::Info, "", "t", "", {{"a", "1"}, {"b", ""}},
         "2026-01-02T03:04:05.123456Z  INFO t: a=1 b=\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_line(c.time, c.level, c.spans, c.target, c.message, c.fields, false), c.expected) << c.name;
    }
}

TEST(LogLine, LayoutWithColours) {
    const std::string dim = "\x1b[2m", bold = "\x1b[1m", italic = "\x1b[3m", reset = "\x1b[0m";
    const std::string time = dim + "2026-01-02T03:04:05.123456Z" + reset + " ";
    const std::string target = dim + "t" + reset + dim + ":" + reset + " ";
    struct Case {
        Level level;
        std::string painted_level;
    };
    const std::vector<Case> levels = {
        {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
        {Level::Warn, "\x1b[33m WARN"},  {Level::Error, "\x1b[31mERROR"},
    };
    for (const Case& c : levels) {
        EXPECT_EQ(format_line(example_time(), c.level, "", "t", "m", {}, true),
                  time + c.painted_level + reset + " " + target + "m\n")
            << static_cast<int>(c.level);
    }

    const std::string span = format_span("request", {{"method", "GET"}, {"uri", "/"}}, true);
    EXPECT_EQ(span, bold + "request" + reset + "{" + italic + "method" + reset + "=GET " + italic + "uri" + reset +
                        "=/}" + dim + ":" + reset);
    EXPECT_EQ(format_span("piece", {}, true), bold + "piece" + reset + dim + ":" + reset);
    EXPECT_EQ(format_line(example_time(), Level::Debug, span, "t", "m", {{"status", "200"}}, true),
              time + "\x1b[34mDEBUG" + reset + " " + span + " " + target + "m " + italic + "status" + reset +
                  "=200\n");
}

TEST(LogFilter, Parsing) {
    struct Case {
        const char* text;
        std::optional<Filter> expected;
    };
    const std::vector<Case> cases = {
        {"debug", Filter{LevelFilter::Debug, {}}},
        {"TRACE", Filter{LevelFilter::Trace, {}}},
        {"off", Filter{LevelFilter::Off, {}}},
        {"warn,harkwell_rs::server=Debug", Filter{LevelFilter::Warn, {{"harkwell_rs::server", LevelFilter::Debug}}}},
        {" info , ort = error ,", Filter{LevelFilter::Info, {{"ort", LevelFilter::Error}}}},
        {"harkwell_rs=trace", Filter{LevelFilter::Error, {{"harkwell_rs", LevelFilter::Trace}}}},
        {"debug,info", Filter{LevelFilter::Info, {}}},
        {"", std::nullopt},
        {" , ,", std::nullopt},
        {"verbose", std::nullopt},
        {"harkwell_rs", std::nullopt},
        {"harkwell_rs=", std::nullopt},
        {"=debug", std::nullopt},
        {"harkwell_rs=loud", std::nullopt},
        {"info,harkwell rs=debug", std::nullopt},
        {"harkwell_rs:server=debug", std::nullopt},
        {"harkwell_rs::=debug", std::nullopt},
        {"a=b=debug", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_filter(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LogFilter, DecidesPerTargetAndLevel) {
    struct Case {
        const char* env;  // value of HARKWELL_LOG, nullptr when unset
        const char* target;
        Level level;
        bool expected;
    };
    const std::vector<Case> cases = {
        {nullptr, "harkwell_rs", Level::Info, true},
        {nullptr, "harkwell_rs::server", Level::Debug, false},
        {nullptr, "wrenlet::execution", Level::Warn, true},
        {nullptr, "ort", Level::Warn, true},
        {nullptr, "ort", Level::Info, false},
        {nullptr, "ort::session", Level::Info, false},
        {nullptr, "ortx", Level::Info, true},
        {"", "harkwell_rs", Level::Info, true},
        {"", "ort", Level::Info, false},
        {"not a filter", "harkwell_rs", Level::Info, true},
        {"not a filter", "harkwell_rs", Level::Debug, false},
        {"not a filter", "ort", Level::Info, false},
        {"debug\xff", "harkwell_rs", Level::Debug, false},
        {"debug", "harkwell_rs", Level::Debug, true},
        {"debug", "ort", Level::Debug, true},
        {"debug", "x", Level::Trace, false},
        {"trace", "x", Level::Trace, true},
        {"off", "x", Level::Error, false},
        {"error", "x", Level::Error, true},
        {"error", "x", Level::Warn, false},
        {"warn", "x", Level::Warn, true},
        {"warn", "x", Level::Info, false},
        {"info,harkwell_rs=debug", "harkwell_rs", Level::Debug, true},
        {"info,harkwell_rs=debug", "harkwell_rs::server", Level::Debug, true},
        {"info,harkwell_rs=debug", "harkwell_rs::handlers::transcribe", Level::Debug, true},
        {"info,harkwell_rs=debug", "harkwell_rsx", Level::Debug, false},
        {"info,harkwell_rs=debug", "harkwell", Level::Debug, false},
        {"info,harkwell_rs=debug", "other", Level::Info, true},
        {"harkwell_rs=debug,harkwell_rs::server=warn", "harkwell_rs::server", Level::Info, false},
        {"harkwell_rs::server=warn,harkwell_rs=debug", "harkwell_rs::server", Level::Info, false},
        {"harkwell_rs::server=warn,harkwell_rs=debug", "harkwell_rs::config", Level::Debug, true},
        {"harkwell_rs=off,harkwell_rs=debug", "harkwell_rs", Level::Debug, true},
        {"harkwell_rs=debug", "other", Level::Error, true},
        {"harkwell_rs=debug", "other", Level::Warn, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filter_from_env_value(c.env).enabled(c.level, c.target), c.expected)
            << (c.env ? c.env : "(unset)") << " / " << c.target << " / " << static_cast<int>(c.level);
    }
}

TEST(LogOptions, ReadFromEnvironment) {
    struct Case {
        const char* no_color;
        bool colour;
    };
    for (const Case& c : std::vector<Case>{{nullptr, true}, {"", true}, {"1", false}, {"no", false}, {"\xff", true}}) {
        EXPECT_EQ(colour_from_env_value(c.no_color), c.colour) << (c.no_color ? c.no_color : "(unset)");
    }

    ::setenv("HARKWELL_LOG", "warn,harkwell_rs=trace", 1);
    ::setenv("NO_COLOR", "1", 1);
    Options options = options_from_env();
    EXPECT_EQ(options.filter, (Filter{LevelFilter::Warn, {{"harkwell_rs", LevelFilter::Trace}}}));
    EXPECT_FALSE(options.colour);
    EXPECT_EQ(options.fd, STDOUT_FILENO);
    ::unsetenv("HARKWELL_LOG");
    ::unsetenv("NO_COLOR");
    options = options_from_env();
    EXPECT_EQ(options.filter, default_filter());
    EXPECT_TRUE(options.colour);
}

// Installs the logger over a temporary file, and standard output again after.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override {
        init(Options{default_filter(), false, STDOUT_FILENO});
        std::fclose(file_);
    }
    void install(const char* filter) {
        init(Options{filter_from_env_value(filter), false, fileno(file_)});
    }
    // The written lines with their timestamps cut off.
    std::vector<std::string> lines() {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            out.push_back(line.size() > 28 ? line.substr(28) : line);
        }
        EXPECT_EQ(start, text.size()) << "last line not ended";
        return out;
    }

    std::FILE* file_ = nullptr;
};

TEST_F(LoggerTest, WritesOnlyWhatTheFilterLetsThrough) {
    install("info,harkwell_rs::server=warn");
    info("harkwell_rs", "FFMPEG available at: \"/usr/bin/ffmpeg\"");
    info("harkwell_rs::server", "dropped");
    warn("harkwell_rs::server", "kept", {{"status", "503"}});
    debug("harkwell_rs", "dropped");
    trace("harkwell_rs", "dropped");
    error("other", "accept error: x");
    EXPECT_TRUE(enabled(Level::Warn, "harkwell_rs::server::accept"));
    EXPECT_FALSE(enabled(Level::Info, "harkwell_rs::server::accept"));
    EXPECT_THAT(lines(), ::testing::ElementsAre(" INFO harkwell_rs: FFMPEG available at: \"/usr/bin/ffmpeg\"",
                                                " WARN harkwell_rs::server: kept status=503",
                                                "ERROR other: accept error: x"));
}

TEST_F(LoggerTest, PackageAndRuntimeLinesArriveWithTheirTargets) {
    install(nullptr);
    EXPECT_TRUE(wrenlet::log::enabled(wrenlet::log::Level::Warn, wrenlet::log::kOrtTarget));
    EXPECT_FALSE(wrenlet::log::enabled(wrenlet::log::Level::Info, wrenlet::log::kOrtTarget));
    EXPECT_TRUE(wrenlet::log::enabled(wrenlet::log::Level::Info, "wrenlet::execution"));
    wrenlet::log::write(wrenlet::log::Level::Error, "wrenlet::execution", "CoreML provider not registered");
    wrenlet::log::write(wrenlet::log::Level::Info, wrenlet::log::kOrtTarget, "dropped");
    wrenlet::log::write(wrenlet::log::Level::Warn, wrenlet::log::kOrtTarget, "graph pruned");
    EXPECT_THAT(lines(), ::testing::ElementsAre("ERROR wrenlet::execution: CoreML provider not registered",
                                                " WARN ort: graph pruned"));
}

TEST_F(LoggerTest, SpanPrefixOnlyWhileTheSpanIsEnabled) {
    struct Case {
        const char* filter;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {nullptr,
         {" INFO harkwell_rs::handlers::transcribe: inside",
          " INFO harkwell_rs::handlers::transcribe: on the pool",
          " INFO harkwell_rs::handlers::transcribe: after"}},
        {"info,tower_http=debug",
         {" INFO request{method=POST uri=/transcribe version=HTTP/1.1}: harkwell_rs::handlers::transcribe: inside",
          " INFO request{method=POST uri=/transcribe version=HTTP/1.1}: harkwell_rs::handlers::transcribe: on the "
          "pool",
          " INFO harkwell_rs::handlers::transcribe: after"}},
        {"trace",
         {" INFO request{method=POST uri=/transcribe version=HTTP/1.1}:piece{index=0}: "
          "harkwell_rs::handlers::transcribe: inside",
          " INFO request{method=POST uri=/transcribe version=HTTP/1.1}:piece{index=0}: "
          "harkwell_rs::handlers::transcribe: on the pool",
          " INFO harkwell_rs::handlers::transcribe: after"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::ftruncate(fileno(file_), 0), 0);
        ASSERT_EQ(::lseek(fileno(file_), 0, SEEK_SET), 0);
        install(c.filter);
        {
            SpanGuard request(Level::Debug, "tower_http::trace", "request",
                              {{"method", "POST"}, {"uri", "/transcribe"}, {"version", "HTTP/1.1"}});
            SpanGuard piece(Level::Trace, "harkwell_rs::transcriber", "piece", {{"index", "0"}});
            info("harkwell_rs::handlers::transcribe", "inside");
            std::thread pool([context = piece.prefix()] {
                SpanGuard reentered(context);
                info("harkwell_rs::handlers::transcribe", "on the pool");
            });
            pool.join();
        }
        info("harkwell_rs::handlers::transcribe", "after");
        EXPECT_EQ(lines(), c.expected) << (c.filter ? c.filter : "(default)");
    }
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
    // A pipe takes at most its capacity per write, so lines longer than that
    // are written in several calls and would interleave without the lock.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    init(Options{default_filter(), false, fds[1]});
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });

    constexpr int kThreads = 8;
    constexpr int kLines = 20;
    constexpr std::size_t kPayload = 100000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const std::string payload(kPayload, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) info("harkwell_rs", payload);
        });
    }
    for (auto& writer : writers) writer.join();
    init(Options{default_filter(), false, STDOUT_FILENO});
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    // std::regex recurses per character, so only the head is matched with it.
    const std::regex head(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO harkwell_rs: )");
    constexpr std::size_t kHead = 28 + 5 + 1 + 12 + 1;
    std::vector<int> per_thread(kThreads, 0);
    std::size_t start = 0, count = 0;
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
        std::string_view line(received.data() + start, end - start);
        ASSERT_EQ(line.size(), kHead + kPayload) << "line " << count << " is not whole";
        ASSERT_TRUE(std::regex_match(line.begin(), line.begin() + kHead, head)) << "line " << count;
        const char letter = line[kHead];
        ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads) << "line " << count;
        ASSERT_EQ(line.find_first_not_of(letter, kHead), std::string_view::npos) << "line " << count << " is mixed";
        ++per_thread[letter - 'a'];
    }
    EXPECT_EQ(start, received.size());
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace harkwell::logging
