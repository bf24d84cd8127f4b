// HTTP/1 serving: the listening socket, the accept loop on the main thread
// and one coroutine per connection on the worker threads, its requests
// handled one after another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace harkwell {

// Every bound the server puts on a connection.
namespace limits {
// Request line and headers together; beyond it the answer is 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// From the moment the server waits for a request until its headers are
// complete; covers idle keep-alive connections and clients that stall
// mid-headers (answered 408 when part of a request had arrived).
inline constexpr std::chrono::seconds kHeaderTimeout{30};
// The longest a body read waits for the next bytes.
inline constexpr std::chrono::seconds kBodyIdleTimeout{60};
// A body must keep moving: every window of this length, from the first read
// on, must bring at least the minimum rate's worth of bytes, or the request
// is answered 408 and the connection closed. Hundreds of bytes a second is
// far below any real client, yet it stops a client that trickles a byte
// now and then to hold the request open for ever.
inline constexpr std::chrono::seconds kBodyRateWindow{20};
inline constexpr std::uint64_t kMinBodyBytesPerSecond = 256;
// Writing one response, against peers that stop reading.
inline constexpr std::chrono::seconds kWriteTimeout{60};
// Body a handler left unread that is still read and dropped to keep the
// connection; more than this and the connection closes after the answer.
inline constexpr std::size_t kMaxDrainBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kDrainTimeout{5};
// Empty lines passed over before a request line (a stray CRLF after a
// body); more than this and the request is malformed.
inline constexpr std::size_t kMaxEmptyLines = 8;
// Pause after an accept error other than a refused, reset or aborted
// connection (for example when the process is out of file descriptors).
inline constexpr std::chrono::seconds kAcceptErrorPause{1};
// One line of a chunked body's framing (a chunk-size line with its
// extensions, or one trailer line); a longer one is answered 400. The
// trailer lines together are held to kMaxHeaderBytes, as headers are.
inline constexpr std::size_t kMaxFramingLineBytes = 4 * 1024;
// What a connection's read buffer may hold at once: the headers and one
// socket read of the body beyond them.
inline constexpr std::size_t kMaxReadBufferBytes = kMaxHeaderBytes + 128 * 1024;
// Descriptors kept back from connections, out of the process's limit: the
// listening socket, logging, the engines' temporary files and their
// children's pipes (kDescriptorsPerJob for each job slot) and some slack, so
// that the server can always accept a connection and answer it.
inline constexpr std::size_t kReservedDescriptors = 64;
inline constexpr std::size_t kDescriptorsPerJob = 16;
// A connection holds its socket and, while an upload is saved, its file.
inline constexpr std::size_t kDescriptorsPerConnection = 2;
// The share of the temporary folder's free space, as found at start, that
// the engines' conversions and pieces in flight may hold together (the rest
// is left to uploads and the inference runtime's files). A run past it is
// answered 503.
inline constexpr double kConversionDiskShare = 0.75;
}  // namespace limits

// Connections served at once for a descriptor limit of `descriptors` and
// `jobs` job slots: what is left after the reserve, at least 1. A connection
// beyond it is answered 503 and closed.
std::size_t connection_bound(std::uint64_t descriptors, std::size_t jobs);

// An operating-system or resolver error, with the debug form that start-up
// prints ("Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }").
struct IoError {
    enum class Form { Os, Simple, Custom };
    Form form = Form::Os;
    int code = 0;      // errno, for Form::Os
    std::string kind;  // "AddrInUse", "InvalidInput", ...
    std::string message;

    static IoError from_errno(int code);
    std::string debug() const;
    std::string display() const;  // "Address already in use (os error 98)"
};

// The execution context: the worker threads that serve connections and the
// main thread's context that runs the accept loop.
//
// Each worker thread runs an event loop of its own and serves the
// connections handed to it, so a connection's events never cross threads.
// Nothing on a loop blocks: bodies are read as they arrive, and engine runs
// go to the blocking pool through the job admission (runtime.hpp).
class Runtime {
public:
    // Starts the worker threads (one per hardware thread available to the
    // process); the error text tells why they could not be started.
    static std::expected<std::unique_ptr<Runtime>, std::string> build();
    ~Runtime();

    boost::asio::io_context& main() noexcept { return main_; }

    // Where the next connection goes: the worker serving the fewest
    // connections (in turn among equals), so that a new connection does not
    // queue behind another's upload while a loop has nothing to do. The
    // connection counts there for as long as `hold` lives.
    struct Assignment {
        boost::asio::io_context& context;
        std::shared_ptr<const void> hold;
    };
    Assignment next_worker();
    std::size_t worker_count() const noexcept { return threads_.size(); }

private:
    Runtime() = default;
    // Connections per worker; outlive the worker contexts, whose
    // connections hold them.
    std::unique_ptr<std::atomic<std::size_t>[]> connections_;
    // Destroyed in reverse: the main context's pending accept holds a socket
    // of a worker context, so the worker contexts go last.
    std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
    boost::asio::io_context main_{1};
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// Binds the listen address text ("host:port"): an IP socket address as is,
// otherwise the host (split at the last colon) looked up on the blocking
// pool. Each address is tried in turn with address reuse and the system's
// maximum backlog; the first that binds is used, else the last error.
std::expected<boost::asio::ip::tcp::acceptor, IoError> bind_listener(boost::asio::io_context& context,
                                                                     std::string_view address);

// Starts the accept loop on the runtime's main context (which the caller
// runs); each connection is served on the worker threads.
void start_serving(Runtime& runtime, boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

// start_serving, then runs the main context on the calling thread until the
// process ends.
[[noreturn]] void serve(Runtime& runtime, boost::asio::ip::tcp::acceptor acceptor,
                        std::shared_ptr<const Router> router);

}  // namespace harkwell
