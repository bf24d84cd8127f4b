// The real harkwell binary on loopback: routes, start-up lines, bind errors,
// the log filter and requests a careful server must survive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "harkwell_process.hpp"
#include "http/server.hpp"
#include "runtime.hpp"

namespace harkwell::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kHealthBody =
    R"({"status":"healthy","service":"Harkwell API by Brannock Labs","version":"0.1.0"})";
constexpr std::string_view kNotFoundBody = R"({"error":"Not Found","message":"The requested endpoint does not exist"})";

// Lines of standard output without the time stamp: "LEVEL target: message".
std::vector<std::string> log_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string rest = line.substr(space + 1);
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        lines.push_back(rest);
    }
    return lines;
}

std::filesystem::path temp_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("harkwell-test-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

class RoutingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new Server({}, {{"NO_COLOR", "1"}}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static Server* server_;
};
Server* RoutingTest::server_ = nullptr;

TEST_F(RoutingTest, RouteTable) {
    ASSERT_TRUE(server_->started()) << server_->process().out();
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string_view body;
        std::optional<std::string> allow;
    };
    const Case cases[] = {
        {"GET", "/", 200, kHealthBody, std::nullopt},
        {"GET", "/health", 200, kHealthBody, std::nullopt},
        {"GET", "/health?x=1", 200, kHealthBody, std::nullopt},
        {"GET", "/health/", 404, kNotFoundBody, std::nullopt},
        {"GET", "/HEALTH", 404, kNotFoundBody, std::nullopt},
        {"GET", "/transcribe/x", 404, kNotFoundBody, std::nullopt},
        {"GET", "http://example.com/health?x=1", 200, kHealthBody, std::nullopt},
        {"POST", "/health", 405, "", "GET,HEAD"},
        {"DELETE", "/", 405, "", "GET,HEAD"},
        {"PUT", "/health", 405, "", "GET,HEAD"},
        {"POST", "/nowhere", 404, kNotFoundBody, std::nullopt},
        {"DELETE", "/nowhere", 404, kNotFoundBody, std::nullopt},
        {"OPTIONS", "/other?y=2", 404, kNotFoundBody, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = server_->request(c.method, c.target, c.method == "POST" ? "some body" : "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size()));
        if (!c.body.empty()) {
            EXPECT_EQ(r.headers["content-type"], "application/json");
        }
        if (c.allow) {
            EXPECT_EQ(r.headers["allow"], *c.allow);
            EXPECT_EQ(r.headers.count("content-type"), 0u);
        }
    }
}

TEST_F(RoutingTest, HeadGivesTheGetHeadersWithoutBody) {
    for (std::string target : {"/", "/health", "/nowhere"}) {
        SCOPED_TRACE(target);
        Connection c(server_->port());
        c.send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        auto head = parse_response(c.read_response(true));
        EXPECT_EQ(head.status, target == "/nowhere" ? 404 : 200);
        std::size_t expected = target == "/nowhere" ? kNotFoundBody.size() : kHealthBody.size();
        EXPECT_EQ(head.headers["content-length"], std::to_string(expected));
        EXPECT_EQ(head.body, "");
        // The next response follows at once: no body bytes came in between.
        auto next = parse_response(c.read_response());
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, kHealthBody);
    }
}

TEST_F(RoutingTest, KeepAliveServesRequestsInTurn) {
    Connection c(server_->port());
    std::string pipelined;
    for (int i = 0; i < 50; ++i) pipelined += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(pipelined);
    for (int i = 0; i < 50; ++i) {
        auto r = parse_response(c.read_response());
        ASSERT_EQ(r.status, 200) << "response " << i;
        EXPECT_EQ(r.body, kHealthBody);
    }
    // HTTP/1.0 without keep-alive: one answer, then the server closes.
    Connection old(server_->port());
    old.send("GET / HTTP/1.0\r\n\r\n");
    auto r = parse_response(old.read_all());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealthBody);
}

// A stray line break after a body (or before the first request) is no
// request of its own: the next request is answered as if it were not there,
// also when the break arrives on its own, split between reads.
TEST_F(RoutingTest, EmptyLinesBeforeARequestLineArePassedOver) {
    {
        Connection c(server_->port());
        c.send("\r\nPOST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello\r\n"
               "GET /health HTTP/1.1\r\nHost: x\r\n\r\n\n\r\n\r\n"
               "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse_response(c.read_response()).status, 404);
        EXPECT_EQ(parse_response(c.read_response()).body, kHealthBody);
        auto last = parse_response(c.read_response());
        EXPECT_EQ(last.status, 200);
        EXPECT_NE(last.headers["connection"], "close");
    }
    {
        Connection c(server_->port());
        c.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_EQ(parse_response(c.read_response()).status, 404);
        c.send("\r");
        std::this_thread::sleep_for(50ms);
        c.send("\n");
        std::this_thread::sleep_for(50ms);
        c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse_response(c.read_response()).body, kHealthBody);
    }
}

TEST_F(RoutingTest, UnreadBodiesAreDrainedOrTheConnectionCloses) {
    // A small body nobody reads is skipped and the connection stays usable,
    // also when it is chunked.
    {
        Connection c(server_->port());
        c.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
               "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
               "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" +
               std::string(3000, 'a') + "\r\nhello\r\n0\r\nX-Trailer: " + std::string(3000, 'b') +
               "\r\n\r\n"
               "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse_response(c.read_response()).status, 404);
        EXPECT_EQ(parse_response(c.read_response()).status, 405);
        // Framing lines within their limit.
        EXPECT_EQ(parse_response(c.read_response()).status, 405);
        EXPECT_EQ(parse_response(c.read_response()).body, kHealthBody);
    }
    // A large one is answered, then the connection closes.
    {
        Connection c(server_->port());
        std::string big(4 * 1024 * 1024, 'x');
        c.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
        std::thread sender([&] { c.send(big); });
        auto r = parse_response(c.read_all());
        sender.join();
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.headers["connection"], "close");
    }
    // A client waiting for 100-continue gets the answer without sending the body.
    {
        Connection c(server_->port());
        c.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
        auto r = parse_response(c.read_all(5s));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, kNotFoundBody);
    }
}

TEST_F(RoutingTest, ChunkDataIsNoFramingLine) {
    // An upload of silence: its chunks hold long runs without a line break,
    // which the parser leaves in the buffer after each chunk-size line.
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
                             std::string(400000, '\0') + "\r\n--b--\r\n";
    const std::string head = "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n";
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < form.size(); at += 10000) {
        const std::string piece = form.substr(at, 10000);
        std::array<char, 16> size{};
        const auto end = std::to_chars(size.begin(), size.end(), piece.size(), 16).ptr;
        chunked += std::string(size.begin(), end) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    Connection by_length(server_->port());
    by_length.send(head + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    const auto expected = parse_response(by_length.read_response(false, 20s));
    ASSERT_NE(expected.body, "");
    Connection in_chunks(server_->port());
    in_chunks.send(chunked);
    const auto r = parse_response(in_chunks.read_response(false, 20s));
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.body, expected.body);
}

TEST_F(RoutingTest, BadRequestsAreAnsweredAndClosedWithoutHarm) {
    struct Case {
        std::string name;
        std::string bytes;
        int status;  // 0: closed without an answer
    };
    const Case cases[] = {
        {"not http", "HELLO THERE\r\n\r\n", 400},
        {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"bad content length", "POST /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"length and chunked together",
         "POST /health HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"two different lengths", "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        {"transfer coding without chunked",
         "POST /health HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\n\r\n", 400},
        {"chunked not the last coding",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        // The body's end is known, but the coding under chunked cannot be
        // taken off.
        {"a coding before chunked",
         "POST /transcribe HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"a coding in a header of its own",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         501},
        {"more empty lines than are passed over",
         std::string(9 * 2, '\n') + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"nul in the target", std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), 400},
        {"oversized headers", "GET / HTTP/1.1\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n", 431},
        {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
        // Framing lines past their limit, the rest of the line never sent.
        {"chunk-size line past its limit",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0'), 400},
        {"chunk extension past its limit",
         "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5;x=" +
             std::string(5000, 'a'),
         400},
        {"trailer line past its limit",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " +
             std::string(5000, 'a'),
         400},
        {"trailer past the header limit",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + [] {
             std::string lines;
             while (lines.size() < 70 * 1024) lines += "X-T: " + std::string(1000, 'a') + "\r\n";
             return lines;
         }(),
         400},
        {"chunk-size line past its limit on an upload route",
         "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Transfer-Encoding: chunked\r\n\r\n6\r\n--b\r\nC\r\n" + std::string(5000, '0'),
         400},
        // Past the closing boundary, where the request's work may already
        // have begun: it stops, and the client, still there, is told why.
        {"chunk-size line past its limit after the form",
         "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Transfer-Encoding: chunked\r\n\r\n53\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
         "filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n\r\n" + std::string(5000, '0'),
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(server_->port());
        conn.send(c.bytes);
        std::string raw = conn.read_all(5s);
        if (c.status == 0) {
            EXPECT_EQ(raw, "");
        } else {
            auto r = parse_response(raw);
            EXPECT_EQ(r.status, c.status) << raw.substr(0, 200);
            EXPECT_EQ(r.headers["connection"], "close");
        }
    }
    // A chunk-size line that never ends is refused as soon as it is past its
    // limit: the client cannot make the server hold what it sends.
    {
        Connection conn(server_->port());
        conn.send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::atomic<std::size_t> sent = 0;
        std::thread sender([&] {
            const std::string zeros(64 * 1024, '0');
            while (sent < (std::size_t{1} << 30) && conn.send(zeros)) sent += zeros.size();
        });
        auto r = parse_response(conn.read_response(false, 10s));
        EXPECT_EQ(r.status, 400);
        conn.shutdown_write();
        sender.join();
        EXPECT_LT(sent, std::size_t{64} << 20);
    }
    // A client that stalls mid-headers does not hold up anyone else.
    Connection stalled(server_->port());
    stalled.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Partial: ");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server_->request("GET", "/health").body, kHealthBody);
    EXPECT_FALSE(stalled.closed_by_peer(200ms));
    EXPECT_EQ(server_->request("GET", "/").status, 200);
}

TEST(Connections, TheBoundKeepsTheReserve) {
    namespace limits = harkwell::limits;
    struct Case {
        const char* name;
        std::uint64_t descriptors;
        std::size_t jobs;
        std::size_t bound;
    };
    const std::size_t reserve = limits::kReservedDescriptors + 4 * limits::kDescriptorsPerJob;
    const Case cases[] = {
        {"room for many", reserve + 1000 * limits::kDescriptorsPerConnection, 4, 1000},
        {"a remainder is not a connection", reserve + 3, 4, 3 / limits::kDescriptorsPerConnection},
        {"less than the reserve still serves one", 16, 4, 1},
        {"more jobs keep more back", reserve + 1000 * limits::kDescriptorsPerConnection, 5,
         1000 - limits::kDescriptorsPerJob / limits::kDescriptorsPerConnection},
    };
    for (const Case& c : cases) EXPECT_EQ(harkwell::connection_bound(c.descriptors, c.jobs), c.bound) << c.name;
}

// Connections past the bound the descriptor limit allows are answered 503
// and closed, so that the server never runs out of descriptors to accept
// with: whatever holds the connections, a request is always answered, and
// served again once one of them has gone.
TEST(Connections, PastTheBoundTheyAreAnswered503AndHealthStaysAnswered) {
    constexpr rlim_t kDescriptors = 512;
    // The server's job slots follow the CPUs it may run on, as this process's do.
    const std::size_t bound = harkwell::connection_bound(kDescriptors, harkwell::job_bound());
    Server server({}, {{"NO_COLOR", "1"}}, kDescriptors);
    ASSERT_TRUE(server.started()) << server.process().out();
    const auto health = [&] { return server.request("GET", "/health"); };

    // Requests whose headers never end hold their connections.
    std::vector<std::unique_ptr<Connection>> held;
    for (std::size_t i = 0; i < bound; ++i) {
        held.push_back(std::make_unique<Connection>(server.port()));
        held.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n");
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    HttpResponse answer = health();
    while (answer.status != 503 && std::chrono::steady_clock::now() < deadline) answer = health();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.headers["connection"], "close");

    // Many more than the bound, all kept open by the client: each answered,
    // none taking a descriptor of the server's for long.
    std::vector<std::unique_ptr<Connection>> extra;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < kDescriptors; ++i) {
        extra.push_back(std::make_unique<Connection>(server.port()));
        extra.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        refused += parse_response(extra.back()->read_all(5s)).status == 503;
    }
    EXPECT_EQ(refused, extra.size());
    extra.clear();
    EXPECT_EQ(health().status, 503);

    held.pop_back();
    answer = health();
    while (answer.status != 200 && std::chrono::steady_clock::now() < deadline + 10s) answer = health();
    EXPECT_EQ(answer.body, kHealthBody);
    EXPECT_THAT(server.process().out(), Not(HasSubstr("accept error")));
}

TEST(StartUp, NoArgumentsLogsTheDefaults) {
    // The default address 0.0.0.0:9090 may be taken on a shared machine, so
    // only the lines up to the bind are compared; a failed bind is shown too.
    auto dir = temp_dir("defaults");
    Process p({}, {{"NO_COLOR", "1"}, {"HARKWELL_LOG", std::nullopt}}, dir.string());
    ASSERT_TRUE(p.wait_for_output("Model directory:"));
    auto e = p.kill();
    auto lines = log_lines(e.out);
    ASSERT_GE(lines.size(), 6u) << e.out;
    std::vector<std::string> expected = {
        "INFO harkwell_rs::config: Transcription device: auto -> Cpu (platform default)",
        "INFO harkwell_rs::config: Transcription model: parakeet-redux-onnx",
        "INFO harkwell_rs::config: Diarization device: auto -> Cpu (platform default)",
        "WARN harkwell_rs: FFMPEG not found - audio conversion will be unavailable",
        "INFO harkwell_rs::server: Starting Harkwell API server on 0.0.0.0:9090",
        "INFO harkwell_rs::server: Model directory: \"./models\"",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    std::filesystem::remove_all(dir);
}

TEST(StartUp, LineLayout) {
    Server s({}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(s.started());
    auto out = s.process().kill().out;
    auto at = out.find("Starting Harkwell API server");
    ASSERT_NE(at, std::string::npos);
    std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
    // 2026-01-02T03:04:05.123456Z  INFO harkwell_rs::server: Starting ...
    ASSERT_GE(line.size(), 28u);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[19], '.');
    EXPECT_EQ(line.substr(26, 8), "Z  INFO ") << line;
    EXPECT_THAT(line, HasSubstr(" harkwell_rs::server: Starting Harkwell API server on 127.0.0.1:"));
    EXPECT_EQ(line.find("\x1b["), std::string::npos);
}

TEST(StartUp, DevicesModelDirectoryAndFfmpeg) {
    auto dir = temp_dir("ffmpeg");
    std::filesystem::create_directories(dir / "models");
    std::filesystem::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "ffmpeg") << "#!/bin/sh\n";
    auto canonical = std::filesystem::canonical(dir / "models");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> expected;  // line beginnings in this order, other lines may come between
    };
    const Case cases[] = {
        {"ffmpeg file gives its directory",
         {"--ffmpeg", (dir / "bin" / "ffmpeg").string()},
         {"INFO harkwell_rs: FFMPEG available at: \"" + (dir / "bin" / "ffmpeg").string() + "\""}},
        {"ffmpeg directory without ffmpeg in it",
         {"--ffmpeg", dir.string()},
         {"INFO harkwell_rs: FFMPEG available at: \"" + (dir / "ffmpeg").string() + "\""}},
        {"ffmpeg path where nothing is",
         {"--ffmpeg", (dir / "missing").string()},
         {"WARN harkwell_rs: FFMPEG not found - audio conversion will be unavailable"}},
        {"existing model directory is made canonical",
         {"--model-dir", (dir / "bin" / ".." / "models").string()},
         {"INFO harkwell_rs::server: Model directory: \"" + canonical.string() + "\""}},
        {"missing model directory stays as typed",
         {"-d", "no/such/models"},
         {"INFO harkwell_rs::server: Model directory: \"no/such/models\""}},
        {"device choices",
         {"--transcription-device", "cuda", "--diarization-device=directml", "--transcription-model", "other"},
         {"INFO harkwell_rs::config: Transcription device: Cuda",
          "WARN harkwell_rs::config: CUDA not compiled in, falling back to CPU for transcription",
          "INFO harkwell_rs::config: Transcription model: other",
          "INFO harkwell_rs::config: Diarization device: Directml",
          "WARN harkwell_rs::config: DirectML not compiled in, falling back to CPU for diarization"}},
        {"coreml for diarization: the engine overrides it after the device line",
         {"--diarization-device", "coreml"},
         {"INFO harkwell_rs::config: Diarization device: Coreml", "WARN harkwell_rs::diarizer::engine: ",
          "WARN harkwell_rs: FFMPEG not found"}},
        {"coreml for transcription",
         {"--transcription-device", "coreml"},
         {"INFO harkwell_rs::config: Transcription device: Coreml",
          "INFO harkwell_rs::config: Transcription model: parakeet-redux-onnx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server s(c.args, {{"NO_COLOR", "1"}});
        ASSERT_TRUE(s.started());
        auto lines = log_lines(s.process().kill().out);
        std::size_t at = 0;
        for (const auto& want : c.expected) {
            while (at < lines.size() && !lines[at].starts_with(want)) ++at;
            EXPECT_LT(at, lines.size()) << "missing or out of order: " << want;
        }
        if (c.name == "coreml for transcription") {
            for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("falling back")));
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(StartUp, BindFailures) {
    // Occupy a port with a server of our own.
    Server first({}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(first.started());
    Connection probe(first.port());  // the first server is listening

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"port in use",
         {"--host", "127.0.0.1", "--port", std::to_string(first.port())},
         "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n"},
        {"unknown host",
         {"--host", "no-such-host.invalid", "--port", "0"},
         "Error: Custom { kind: Uncategorized, error: \"failed to lookup address information: "},
        {"empty host",
         {"--host", "", "--port", "0"},
         "Error: Custom { kind: Uncategorized, error: \"failed to lookup address information: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process p(c.args, {{"NO_COLOR", "1"}});
        auto e = p.wait();
        EXPECT_EQ(e.status, 1);
        EXPECT_THAT(e.err, ::testing::StartsWith(c.error));
        auto lines = log_lines(e.out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(lines[lines.size() - 2], HasSubstr("Starting Harkwell API server on "));
        EXPECT_THAT(lines.back(), HasSubstr("Model directory: "));
    }
}

TEST(StartUp, PreloadRunsBeforeAnyListener) {
    auto dir = temp_dir("preload");
    auto port = free_port();
    for (std::string flag : {"--ltm", "--load-transcription-model"}) {
        SCOPED_TRACE(flag);
        Process p({flag, "-d", (dir / "models").string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
                  {{"NO_COLOR", "1"}});
        auto e = p.wait();
        EXPECT_EQ(e.status, 1);
        EXPECT_THAT(e.err, ::testing::StartsWith("Error: ModelLoadError(\""));
        EXPECT_THAT(e.err, ::testing::EndsWith(")\n"));
        auto lines = log_lines(e.out);
        auto flag_line = std::find(lines.begin(), lines.end(),
                                   "INFO harkwell_rs: --load-transcription-model flag set, pre-loading model...");
        ASSERT_NE(flag_line, lines.end()) << e.out;
        // The preload's own lines follow; the server never starts.
        EXPECT_NE(flag_line + 1, lines.end());
        EXPECT_THAT(e.out, Not(HasSubstr("Starting Harkwell API server")));
    }
    std::filesystem::remove_all(dir);

    // A model that loads: the server starts after the preload's lines.
    Server loaded({"--ltm", "-d", WRENLET_TEST_MODELS, "--transcription-model", "tdt"}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(loaded.started()) << loaded.process().out();
    EXPECT_EQ(loaded.request("GET", "/health").status, 200);
    auto out = loaded.process().kill().out;
    EXPECT_LT(out.find("pre-loading model..."), out.find("Starting Harkwell API server"));
}

TEST(StartUp, AddressForms) {
    struct Case {
        std::string host;
        bool ipv6;
    };
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"localhost", false}, Case{"::1", true},
                          Case{"[::1]", true}}) {
        SCOPED_TRACE(c.host);
        auto port = free_port();
        Process p({"--host", c.host, "--port", std::to_string(port)}, {{"NO_COLOR", "1"}});
        ASSERT_TRUE(p.wait_for_output("Model directory:"));
        if (!c.ipv6) {
            Connection conn(port);
            conn.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(parse_response(conn.read_all()).status, 200);
        } else {
            // No IPv6 client helper: the server stays up, which means it bound.
            std::this_thread::sleep_for(300ms);
        }
        auto e = p.kill();
        EXPECT_EQ(e.err, "");
        EXPECT_THAT(e.out, HasSubstr("Starting Harkwell API server on " + c.host + ":" + std::to_string(port)));
    }
    // Port 0: the system picks the port, the log shows 0.
    Process zero({"--host", "127.0.0.1", "--port", "0"}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(zero.wait_for_output("Model directory:"));
    std::this_thread::sleep_for(300ms);
    auto e = zero.kill();
    EXPECT_EQ(e.status, -1);  // still serving when killed
    EXPECT_THAT(e.out, HasSubstr("Starting Harkwell API server on 127.0.0.1:0\n"));
}

TEST(StartUp, AcceptErrorsAreLoggedAndServingGoesOn) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime probes memory through a pipe; with every
    // descriptor taken that probe fails and it reports a bad vtable.
    GTEST_SKIP() << "needs free file descriptors inside the sanitizer runtime";
#endif
    // Out of file descriptors: accepting fails until connections close. The
    // connection bound keeps descriptors in reserve for this, so the limit
    // here leaves the server hardly more than it holds once started and its
    // worker loops' own (a few each, made as they take their first
    // connection) need.
    rlim_t max_files = 0;
    {
        Process probe({"--host", "127.0.0.1", "--port", std::to_string(free_port())}, {{"NO_COLOR", "1"}});
        ASSERT_TRUE(probe.wait_for_output("Model directory:"));
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(probe.pid()) + "/fd")) {
            (void)entry;
            ++max_files;
        }
        max_files += std::thread::hardware_concurrency() * 4 + 4;
    }
    auto port = free_port();
    Process p({"--host", "127.0.0.1", "--port", std::to_string(port)}, {{"NO_COLOR", "1"}}, {}, max_files);
    ASSERT_TRUE(p.wait_for_output("Model directory:"));
    std::vector<std::unique_ptr<Connection>> hogs;
    for (rlim_t i = 0; i < max_files + 20; ++i) hogs.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(p.wait_for_output("accept error: Too many open files (os error 24)\n", 10s)) << p.out();
    hogs.clear();
    // After the pause the loop accepts again.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
        Connection c(port);
        c.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        status = parse_response(c.read_all(3s)).status;
    }
    EXPECT_EQ(status, 200);
    auto out = p.kill().out;
    EXPECT_THAT(out, ::testing::ContainsRegex("ERROR [a-z_:]+: accept error: Too many open files \\(os error 24\\)"));
}

TEST(LogFilter, InvalidFallsBackSilentlyAndDebugShowsTheRequestSpan) {
    {
        Server s({}, {{"NO_COLOR", "1"}, {"HARKWELL_LOG", "this is=not a filter=="}});
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.request("GET", "/health").status, 200);
        auto e = s.process().kill();
        EXPECT_EQ(e.err, "");
        EXPECT_THAT(e.out, HasSubstr("INFO harkwell_rs::config: Transcription device"));
        EXPECT_THAT(e.out, Not(HasSubstr("processing request")));
        EXPECT_THAT(e.out, Not(HasSubstr("filter")));
    }
    {
        Server s({}, {{"NO_COLOR", "1"}, {"HARKWELL_LOG", "debug"}});
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.request("GET", "/health?x=1").status, 200);
        EXPECT_EQ(s.request("DELETE", "/nowhere").status, 404);
        ASSERT_TRUE(s.process().wait_for_output("status=404"));
        auto out = s.process().kill().out;
        EXPECT_THAT(out, HasSubstr("DEBUG request{method=GET uri=/health?x=1 version=HTTP/1.1}: "));
        EXPECT_THAT(out, HasSubstr(": started processing request\n"));
        EXPECT_THAT(out, ::testing::ContainsRegex(
                             "request\\{method=GET uri=/health\\?x=1 version=HTTP/1.1\\}: [a-z_:]+: finished "
                             "processing request latency=[0-9]+ ms status=200\n"));
        EXPECT_THAT(out, ::testing::ContainsRegex("finished processing request latency=[0-9]+ ms status=404\n"));
        EXPECT_THAT(out, Not(HasSubstr("response failed")));
    }
}

}  // namespace
}  // namespace harkwell::test
