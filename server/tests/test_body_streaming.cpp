// Handlers that read the request body as it arrives, and that wait for the
// blocking pool, served in-process over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "harkwell_process.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "http/server.hpp"

namespace harkwell {
namespace {

using test::Connection;
using test::parse_response;
using namespace std::chrono_literals;

// FNV-1a over the body, so a test can check every byte arrived in order.
std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}
constexpr std::uint64_t kFnvStart = 14695981039346656037ull;

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

class InProcessServer {
public:
    explicit InProcessServer(std::function<void(Router&)> routes) {
        auto runtime = Runtime::build();
        runtime_ = std::move(*runtime);
        auto router = std::make_shared<Router>(std::make_shared<const AppState>());
        routes(*router);
        auto acceptor = bind_listener(runtime_->main(), "127.0.0.1:0");
        port_ = acceptor->local_endpoint().port();
        start_serving(*runtime_, std::move(*acceptor), router);
        main_ = std::thread([this] { runtime_->main().run(); });
    }
    ~InProcessServer() {
        runtime_->main().stop();
        main_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<Runtime> runtime_;
    std::thread main_;
    std::uint16_t port_ = 0;
};

// Reads the whole body in small pieces; answers "<bytes> <hash>".
boost::asio::awaitable<Response> count_body(const Request&, BodyReader& body, const AppState&) {
    char buf[4096];
    std::size_t total = 0;
    std::uint64_t hash = kFnvStart;
    for (;;) {
        auto got = co_await read_body(body, buf);
        if (!got) co_return Response::text(400, got.error());
        if (*got == 0) break;
        total += *got;
        hash = fnv(hash, std::string_view(buf, *got));
    }
    co_return Response::text(200, fmt::format("{} {}", total, hash));
}

// Reads only the first bytes of the body.
boost::asio::awaitable<Response> peek_body(const Request&, BodyReader& body, const AppState&) {
    char buf[10];
    auto got = co_await read_body(body, buf);
    co_return Response::text(200, got ? std::string(buf, *got) : got.error());
}

TEST(BodyStreaming, LargeBodiesArriveWholeInBoundedPieces) {
    InProcessServer server([](Router& r) { r.route_async("POST", "/count", count_body); });
    const std::string body = pattern(48 * 1024 * 1024 + 17);
    const std::string expected = fmt::format("{} {}", body.size(), fnv(kFnvStart, body));
    struct Case {
        std::string name;
        std::function<std::string()> head;
        std::function<void(Connection&)> send_body;
    };
    auto plain = [&](Connection& c) { c.send(body); };
    auto chunked = [&](Connection& c) {
        std::size_t at = 0;
        for (std::size_t size = 1; at < body.size(); size = size * 3 + 1) {
            std::size_t n = std::min(size, body.size() - at);
            c.send(fmt::format("{:x}\r\n", n));
            c.send(std::string_view(body).substr(at, n));
            c.send("\r\n");
            at += n;
        }
        c.send("0\r\n\r\n");
    };
    const Case cases[] = {
        {"content length",
         [&] { return fmt::format("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()); },
         plain},
        {"chunked", [] { return std::string("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"); },
         chunked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(server.port());
        conn.send(c.head());
        std::thread sender([&] { c.send_body(conn); });
        auto r = parse_response(conn.read_response(false, 60s));
        sender.join();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, expected);
        // The connection stays usable after a fully read body.
        conn.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
        EXPECT_EQ(parse_response(conn.read_response()).body, fmt::format("3 {}", fnv(kFnvStart, "abc")));
    }
}

TEST(BodyStreaming, ExpectContinueIsAnsweredWhenTheHandlerReads) {
    InProcessServer server([](Router& r) { r.route_async("POST", "/count", count_body); });
    Connection c(server.port());
    c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read_response(true, 5s);
    EXPECT_THAT(interim, ::testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
    c.send("hello");
    EXPECT_EQ(parse_response(c.read_response()).body, fmt::format("5 {}", fnv(kFnvStart, "hello")));
}

TEST(BodyStreaming, PartlyReadBodies) {
    InProcessServer server([](Router& r) { r.route_async("POST", "/peek", peek_body); });
    // Small rest: drained, the next request on the connection is served.
    {
        Connection c(server.port());
        c.send("POST /peek HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz"
               "POST /peek HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
        EXPECT_EQ(parse_response(c.read_response()).body, "abcdefghij");
        EXPECT_EQ(parse_response(c.read_response()).body, "xyz");
    }
    // Large rest: answered, then closed.
    {
        Connection c(server.port());
        std::string big = pattern(8 * 1024 * 1024);
        c.send(fmt::format("POST /peek HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", big.size()));
        std::thread sender([&] { c.send(big); });
        auto r = parse_response(c.read_all(30s));
        sender.join();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, big.substr(0, 10));
        EXPECT_EQ(r.headers["connection"], "close");
    }
    // A body cut short: the handler sees an error, not a short success.
    {
        InProcessServer counting([](Router& r) { r.route_async("POST", "/count", count_body); });
        Connection c(counting.port());
        c.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this");
        c.shutdown_write();  // the server meets the end of the stream mid-body
        auto r = parse_response(c.read_all(5s));
        EXPECT_EQ(r.status, 400);
        EXPECT_FALSE(r.body.empty());
    }
}

TEST(BodyStreaming, CoroutineHandlersWaitForTheBlockingPoolWithoutHoldingWorkers) {
    std::atomic<bool> release{false};
    InProcessServer server([&](Router& r) {
        r.route_async("POST", "/slow", [&](const Request&, BodyReader&, const AppState&) -> boost::asio::awaitable<Response> {
            auto done = co_await run_blocking([&] {
                while (!release) std::this_thread::sleep_for(1ms);
                return std::string("slow done");
            });
            co_return Response::text(200, done ? *done : done.error());
        });
        r.route("GET", "/fast", [](const Request&, BodyReader&, const AppState&) { return Response::text(200, "fast"); });
    });
    // More waiting requests than worker threads: the fast route still answers.
    std::vector<std::unique_ptr<Connection>> waiting;
    for (unsigned i = 0; i < std::thread::hardware_concurrency() + 2; ++i) {
        waiting.push_back(std::make_unique<Connection>(server.port()));
        waiting.back()->send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    }
    Connection fast(server.port());
    fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(parse_response(fast.read_response(false, 5s)).body, "fast");
    release = true;
    for (auto& c : waiting) EXPECT_EQ(parse_response(c->read_response()).body, "slow done");
}

TEST(BodyStreaming, StalledBodiesOnEveryLoopLeaveItServing) {
    // Several bodies stalled part-way on every event loop: each waits for
    // its client without holding the loop's thread.
    InProcessServer server([](Router& r) {
        r.route_async("POST", "/count", count_body);
        r.route("GET", "/fast", [](const Request&, BodyReader&, const AppState&) { return Response::text(200, "fast"); });
    });
    const unsigned stalled = std::thread::hardware_concurrency() * 3 + 1;
    std::vector<std::unique_ptr<Connection>> held;
    for (unsigned i = 0; i < stalled; ++i) {
        held.push_back(std::make_unique<Connection>(server.port()));
        held.back()->send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    }
    for (int i = 0; i < 8; ++i) {
        Connection fast(server.port());
        fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse_response(fast.read_response(false, 5s)).body, "fast") << "request " << i;
    }
    for (auto& c : held) c->send("defghij");
    for (auto& c : held) EXPECT_EQ(parse_response(c->read_response()).body, fmt::format("10 {}", fnv(kFnvStart, "abcdefghij")));
}

TEST(BodyStreaming, HostHeaderMissingOrDoubled) {
    InProcessServer server([](Router& r) {
        r.route("GET", "/fast", [](const Request&, BodyReader&, const AppState&) { return Response::text(200, "fast"); });
    });
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"one host", "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"no host", "GET /fast HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET /fast HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"two hosts in other cases", "GET /fast HTTP/1.1\r\nHost: x\r\nhOST: x\r\n\r\n", 400},
        {"HTTP/1.0 needs none", "GET /fast HTTP/1.0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        Connection conn(server.port());
        conn.send(c.request);
        auto r = parse_response(conn.read_response(false, 5s));
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 400) {
            EXPECT_TRUE(conn.closed_by_peer()) << c.name;
        }
    }
}

TEST(BodyStreaming, ClosingTheConnectionStopsTheHandlersWork) {
    // The handler reads the body, then waits in the blocking pool for its
    // stop token: the client going away must request it.
    std::atomic<int> stopped{0};
    std::atomic<int> started{0};
    auto work = [&](const Request&, BodyReader& body, const AppState&) -> boost::asio::awaitable<Response> {
        char buf[64];
        auto got = co_await read_body(body, buf);
        while (got && *got > 0) got = co_await read_body(body, buf);
        auto job = [&, stop = body.disconnected()] {
            ++started;
            for (int i = 0; i < 10000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
            if (stop.stop_requested()) ++stopped;
            return 0;
        };
        auto waiting = run_blocking(std::move(job));
        co_await std::move(waiting);
        co_return Response::text(200, "done");
    };
    InProcessServer server([&](Router& r) { r.route_async("POST", "/work", work); });
    {
        Connection c(server.port());
        c.send("POST /work HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
        for (int i = 0; i < 5000 && started == 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(started, 1);
    }
    for (int i = 0; i < 5000 && stopped == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stopped, 1);
    // A client that stays gets its answer; a pipelined request behind the
    // body is no close, and is served after.
    stopped = 0;
    started = 0;
    auto quick = [](const Request&, BodyReader& body, const AppState&) -> boost::asio::awaitable<Response> {
        auto job = [stop = body.disconnected()] {
            std::this_thread::sleep_for(200ms);
            return stop.stop_requested();
        };
        auto waiting = run_blocking(std::move(job));
        auto was_stopped = co_await std::move(waiting);
        co_return Response::text(200, was_stopped && *was_stopped ? "stopped" : "kept");
    };
    InProcessServer staying([&](Router& r) { r.route_async("POST", "/quick", quick); });
    Connection c(staying.port());
    c.send("POST /quick HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
           "POST /quick HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(parse_response(c.read_response()).body, "kept");
    EXPECT_EQ(parse_response(c.read_response()).body, "kept");
}

// The logger over a temporary file for one test, standard output again after.
class TracingTest : public ::testing::Test {
protected:
    void SetUp() override { file_ = std::tmpfile(); }
    void TearDown() override {
        logging::init(logging::Options{logging::default_filter(), false, STDOUT_FILENO});
        std::fclose(file_);
    }
    void install(const char* filter) {
        logging::init(logging::Options{logging::filter_from_env_value(filter), false, fileno(file_)});
    }
    std::string text() {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }
    std::FILE* file_ = nullptr;
};

Response unavailable(const Request&, BodyReader&, const AppState&) {
    logging::error("harkwell_rs::handlers::test", "engine failed");
    return Response::json(503, R"({"error":"Service Unavailable","message":"x"})");
}

// One POST to a route that fails with 503, at `target`, on a server of its
// own (gone, its lines written, when this returns); the answer's status.
int post_failing(const std::string& target) {
    InProcessServer server([](Router& r) { r.route("POST", "/fail", unavailable); });
    Connection c(server.port());
    c.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    return parse_response(c.read_response()).status;
}

TEST_F(TracingTest, EveryServerErrorIsLoggedOnceAtError) {
    install(nullptr);  // the default filter: only the ERROR line of the layer
    EXPECT_EQ(post_failing("/fail"), 503);
    std::string out = text();
    EXPECT_THAT(out, ::testing::ContainsRegex(
                         "ERROR http_trace::on_failure: response failed classification=Status code: 503 Service "
                         "Unavailable latency=[0-9]+ ms\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("ERROR harkwell_rs::handlers::test: engine failed\n"));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("processing request")));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("request{")));
}

TEST_F(TracingTest, DebugShowsTheSpanAroundHandlerLines) {
    install("info,http_trace=debug");
    EXPECT_EQ(post_failing("/fail?q=1"), 503);
    std::string out = text();
    const std::string span = "request{method=POST uri=/fail?q=1 version=HTTP/1.1}: ";
    EXPECT_THAT(out, ::testing::HasSubstr("DEBUG " + span + "http_trace::on_request: started processing request\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("ERROR " + span + "harkwell_rs::handlers::test: engine failed\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("DEBUG request\\{[^}]*\\}: http_trace::on_response: finished processing "
                                              "request latency=[0-9]+ ms status=503\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("ERROR request\\{[^}]*\\}: http_trace::on_failure: response failed "
                                              "classification=Status code: 503 Service Unavailable"));
}

TEST_F(TracingTest, CoroutineHandlersReenterTheSpanInPoolWork) {
    install("info,http_trace=debug");
    {
        InProcessServer server([](Router& r) {
            r.route_async("POST", "/pool",
                          [](const Request& request, BodyReader&, const AppState&) -> boost::asio::awaitable<Response> {
                              // Named locals only: GCC 12 destroys a temporary with a
                              // destructor twice when it sits in a co_await expression.
                              auto job = [context = request_span_context(request)] {
                                  logging::SpanGuard span(context);
                                  logging::info("harkwell_rs::handlers::test", "in the pool");
                                  return 1;
                              };
                              auto waiting = run_blocking(std::move(job));
                              auto done = co_await std::move(waiting);
                              co_return Response::text(done ? 200 : 500, "");
                          });
        });
        Connection c(server.port());
        c.send("POST /pool HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(parse_response(c.read_response()).status, 200) << text();
    }
    EXPECT_THAT(text(), ::testing::HasSubstr(
                            " INFO request{method=POST uri=/pool version=HTTP/1.1}: harkwell_rs::handlers::test: in the pool\n"));
}

TEST_F(TracingTest, TargetBytesThatAreNotUtf8AreEscaped) {
    install("info,http_trace=debug");
    EXPECT_EQ(post_failing("/fail?name=caf\xC3\xA9&raw=\xFF\xFE"), 503);
    EXPECT_THAT(text(), ::testing::HasSubstr("request{method=POST uri=/fail?name=caf\xC3\xA9&raw=\\xFF\\xFE version=HTTP/1.1}: "));
}

}  // namespace
}  // namespace harkwell
