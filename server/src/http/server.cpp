#include "http/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace harkwell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kAcceptTarget = "http_server::accept";

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string errno_kind(int code) {
    switch (code) {
        case EPERM:
        case EACCES:
            return "PermissionDenied";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ECONNABORTED:
            return "ConnectionAborted";
        case EINVAL:
            return "InvalidInput";
        case ENOENT:
            return "NotFound";
        case EAGAIN:
            return "WouldBlock";
        case EINTR:
            return "Interrupted";
        case ENOMEM:
            return "OutOfMemory";
        case ETIMEDOUT:
            return "TimedOut";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETDOWN:
            return "NetworkDown";
        case EAFNOSUPPORT:
        case ENOSYS:
        case EOPNOTSUPP:
            return "Unsupported";
        default:
            return "Uncategorized";
    }
}

IoError from_error_code(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
    return IoError{IoError::Form::Custom, 0, "Uncategorized", ec.message()};
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "1.2.3.4:80" or "[::1]:80", strictly: no host names, no bare IPv6.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    std::string host;
    std::string_view port;
    bool v6 = false;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        v6 = true;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    auto number = parse_port_text(port);
    if (!number) return std::nullopt;
    if (v6) {
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &a6, bytes.size());
        return tcp::endpoint(asio::ip::address_v6(bytes), *number);
    }
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v4(ntohl(a4.s_addr)), *number);
}

std::expected<std::vector<tcp::endpoint>, IoError> lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
    if (rc != 0) {
        return std::unexpected(IoError{IoError::Form::Custom, 0, "Uncategorized",
                                       fmt::format("failed to lookup address information: {}", gai_strerror(rc))});
    }
    std::vector<tcp::endpoint> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            out.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), port);
        } else if (a->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
            out.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id), port);
        }
    }
    freeaddrinfo(found);
    return out;
}

// The Date header, formatted once per second per thread.
const std::string& http_date() {
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char text[64];
        std::size_t n = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(text, n);
        cached_second = now;
    }
    return cached;
}

std::string path_of(std::string_view target) {
    // Absolute form ("http://host/path") routes by its path, like origin form.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return std::string(target.substr(0, target.find('?')));
}

Request to_request(const http::request<http::buffer_body>& message) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = path_of(request.target);
    request.version = message.version();
    request.headers.reserve(8);
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

// One connection's socket and its deadlines. A single timer per connection
// enforces them: it wakes at the earliest it last saw and re-arms when they
// have moved on, so a request or a body read costs no timer operation of its
// own. The timer lives on a strand of its own; it touches the socket only
// through shutdown(2) of the descriptor, under the mutex that also guards the
// close, so the connection's own operations need no strand.
//
// While a body is read, two limits apply: the idle limit (no byte for that
// long) through the deadline, and the minimum rate through windows: each
// window must bring its share of bytes or the body read ends.
struct ConnectionState {
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    ConnectionState(tcp::socket s, asio::strand<asio::io_context::executor_type> watch)
        : socket(std::move(s)), timer(watch) {}

    static std::int64_t ticks_after(Clock::duration d) { return (Clock::now() + d).time_since_epoch().count(); }

    // While reading, a missed deadline ends the read side only, so that a
    // 408 can still be written; while writing, both sides.
    void expire_after(Clock::duration d, bool writing = false) {
        this->writing.store(writing, std::memory_order_relaxed);
        deadline.store(ticks_after(d), std::memory_order_relaxed);
    }
    void expire_never() {
        deadline.store(kNever, std::memory_order_relaxed);
        window_end.store(kNever, std::memory_order_relaxed);
    }

    // The body read begins: idle limit and rate windows from now.
    void body_started() {
        body_bytes.store(0, std::memory_order_relaxed);
        window_start_bytes = 0;
        window_end.store(ticks_after(limits::kBodyRateWindow), std::memory_order_relaxed);
        expire_after(limits::kBodyIdleTimeout);
    }
    void body_arrived(std::size_t n) {
        body_bytes.fetch_add(n, std::memory_order_relaxed);
        expire_after(limits::kBodyIdleTimeout);
    }

    tcp::socket socket;
    asio::steady_timer timer;
    std::atomic<std::int64_t> deadline{kNever};
    std::atomic<std::int64_t> window_end{kNever};
    std::atomic<std::uint64_t> body_bytes{0};
    std::uint64_t window_start_bytes = 0;  // the watchdog's own
    std::atomic<bool> writing{false};
    std::atomic<bool> timed_out{false};
    std::mutex close_mutex;
    bool closed = false;

    // The watch for the client closing while a handler works (below): the
    // exchange it belongs to, so that a watch outliving its exchange does
    // nothing.
    std::uint64_t exchange = 0;
    bool watching = false;
    std::stop_source disconnect;
};

// While no deadline is set (a handler runs), look again after this long.
constexpr std::chrono::seconds kWatchdogIdleCheck{1};

// The bytes a body must bring in one rate window.
constexpr std::uint64_t kMinWindowBytes =
    limits::kMinBodyBytesPerSecond * static_cast<std::uint64_t>(limits::kBodyRateWindow.count());

asio::awaitable<void> watchdog(std::shared_ptr<ConnectionState> state) {
    for (;;) {
        auto now = ConnectionState::Clock::now();
        const std::int64_t ticks = now.time_since_epoch().count();
        std::int64_t wake = ConnectionState::kNever;
        {
            std::lock_guard lock(state->close_mutex);
            if (state->closed) co_return;
            bool expired = state->deadline.load(std::memory_order_relaxed) <= ticks;
            std::int64_t window_end = state->window_end.load(std::memory_order_relaxed);
            if (!expired && window_end <= ticks) {
                const std::uint64_t bytes = state->body_bytes.load(std::memory_order_relaxed);
                if (bytes - state->window_start_bytes < kMinWindowBytes) {
                    expired = true;
                } else {
                    state->window_start_bytes = bytes;
                    window_end = ConnectionState::ticks_after(limits::kBodyRateWindow);
                    state->window_end.store(window_end, std::memory_order_relaxed);
                }
            }
            if (expired) {
                state->timed_out = true;
                state->expire_never();
                ::shutdown(state->socket.native_handle(), state->writing ? SHUT_RDWR : SHUT_RD);
            } else {
                wake = std::min(state->deadline.load(std::memory_order_relaxed), window_end);
            }
        }
        state->timer.expires_at(wake == ConnectionState::kNever
                                    ? now + kWatchdogIdleCheck
                                    : ConnectionState::Clock::time_point(ConnectionState::Clock::duration(wake)));
        co_await state->timer.async_wait(kUseTuple);
    }
}

// How often a handler at work looks whether its client has gone.
constexpr std::chrono::milliseconds kDisconnectCheck{100};

// Whether the client has closed its connection (or reset it): a read-ready
// socket that peeks the end of the stream or an error. Bytes that have come
// instead are a pipelined request, left for the connection to read, unless
// the client has closed its side behind them: bytes it sent just before it
// closed (a stray line end after the body) must not hide that it has gone.
bool peer_closed(tcp::socket& socket) {
    pollfd hangup{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&hangup, 1, 0) > 0 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

using RequestParser = http::request_parser<http::buffer_body>;

// Whether what the parser has left unread in the buffer, while it waits for
// more of a chunked body's framing, is past the framing limits: the line it
// is in over kMaxFramingLineBytes, or a trailer over kMaxHeaderBytes. Only
// a read that would block (`ec`) shows the parser waiting: everything it
// left is then that framing, since body bytes are always taken while there
// is room for them. After any other read the buffer may still hold a chunk's
// data, the parser having stopped after the chunk's size line.
bool framing_too_long(const beast::flat_buffer& buffer, const RequestParser& parser, const error_code& ec) {
    if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
    if (!parser.chunked() || parser.is_done()) return false;
    const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t line_end = pending.rfind('\n');
    const std::size_t line = line_end == std::string_view::npos ? pending.size() : pending.size() - line_end - 1;
    return line > limits::kMaxFramingLineBytes || pending.size() > limits::kMaxHeaderBytes;
}

// The error of a chunked body whose framing is too long to read.
constexpr std::string_view kFramingTooLong = "chunk framing line too long";

// Bytes a body read may take from the socket at once.
constexpr std::size_t kBodyReadBuffer = 64 * 1024;

// How the rest of a body that the handler left unread was read past.
enum class Drained : std::uint8_t {
    Whole,    // the connection can serve its next request
    Close,    // too large or too slow to read past: closed after the answer
    Refused,  // framing past its limits: the request is answered 400
};

// The body read straight from the non-blocking socket: what has arrived is
// parsed at once, and a read that would block is answered as pending, the
// wait for more left to the event loop.
class SocketBodyReader final : public BodyReader {
public:
    SocketBodyReader(std::shared_ptr<ConnectionState> state, beast::flat_buffer& buffer, RequestParser& parser,
                     bool expect_continue)
        : state_(std::move(state)), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {
        state_->disconnect = std::stop_source();
    }

    ~SocketBodyReader() override { end_exchange(); }

    // The handler has answered: the watch for the client closing ends. The
    // socket has no other operation outstanding at this point.
    void end_exchange() {
        if (ended_) return;
        ended_ = true;
        ++state_->exchange;
        if (state_->watching) {
            state_->watching = false;
            error_code ignored;
            state_->socket.cancel(ignored);
        }
    }

    std::expected<std::size_t, std::string> try_read(std::span<char> out) override {
        if (error_) return std::unexpected(*error_);
        if (complete()) return 0;
        if (out.empty()) return std::unexpected(std::string("read buffer is empty"));
        // The client holds the body back until told to go on; only a
        // handler that wants the body asks for it (in readable()).
        if (expect_continue_ && !continue_sent_) return kPending;
        if (!started_) {
            started_ = true;
            // A body of known length needs no decoding: it is read straight
            // into the caller's buffer, one copy fewer than through the
            // parser, which then sees none of it.
            if (!parser_.chunked() && parser_.content_length()) direct_left_ = *parser_.content_length();
            // Beast reads no more than the buffer's free capacity (at least
            // 512 bytes); a buffer grown only to the request headers would
            // move an upload 512 bytes per system call.
            if (!direct_left_) buffer_.reserve(kBodyReadBuffer);
            state_->body_started();
        }
        if (direct_left_) return read_direct(out);
        for (;;) {
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            body.more = true;
            error_code ec;
            http::read_some(state_->socket, buffer_, parser_, ec);
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t got = out.size() - parser_.get().body().size;
            if (got > 0) state_->body_arrived(got);
            if (parser_.is_done()) body_complete();
            if (got > 0 || parser_.is_done()) return got;
            if (ec == http::error::buffer_overflow || framing_too_long(buffer_, parser_, ec)) return refuse_framing();
            if (ec == asio::error::would_block || ec == asio::error::try_again) return kPending;
            if (ec) return fail(ec);
        }
    }

    asio::awaitable<void> readable() override {
        if (error_ || complete()) co_return;
        if (expect_continue_ && !continue_sent_) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            state_->expire_after(limits::kWriteTimeout, true);
            auto [ec, n] = co_await asio::async_write(state_->socket, asio::buffer(kContinue), kUseTuple);
            state_->expire_never();
            if (ec) fail(ec);
            continue_sent_ = true;
            co_return;
        }
        co_await state_->socket.async_wait(tcp::socket::wait_read, kUseTuple);
    }

    bool timed_out() const override { return error_ && state_->timed_out; }

    std::stop_token disconnected() override {
        if (!state_->watching) {
            state_->watching = true;
            asio::co_spawn(state_->socket.get_executor(), watch(state_, state_->exchange, this), asio::detached);
        }
        return state_->disconnect.get_token();
    }

    bool failed() const noexcept { return error_.has_value(); }
    // Whether the whole body has been read.
    bool complete() const { return direct_left_ ? *direct_left_ == 0 : parser_.is_done(); }
    // Whether the body was refused for framing past its limits; the request
    // is then answered 400.
    bool framing_refused() const noexcept { return framing_refused_; }

    // Reads and drops the rest of a body the handler did not read.
    asio::awaitable<Drained> drain();
    // Whether the client may still be holding the body back for a 100.
    bool body_withheld() const noexcept { return expect_continue_ && !continue_sent_; }

private:
    std::unexpected<std::string> fail(const error_code& ec) {
        state_->expire_never();
        peer_gone_ = state_->timed_out || ec == http::error::partial_message || ec == http::error::end_of_stream ||
                     ec.category() == boost::system::system_category();
        error_ = state_->timed_out ? std::string("timed out waiting for the request body") : ec.message();
        return std::unexpected(*error_);
    }

    std::unexpected<std::string> refuse_framing() {
        state_->expire_never();
        framing_refused_ = true;
        error_ = std::string(kFramingTooLong);
        return std::unexpected(*error_);
    }

    void body_complete() { state_->expire_never(); }

    // A body of known length: what came with the headers first, then the
    // socket, never past the body's end (a pipelined request behind it stays
    // in the buffer).
    std::expected<std::size_t, std::string> read_direct(std::span<char> out, bool draining = false) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *direct_left_));
        std::size_t got = 0;
        if (buffer_.size() > 0) {
            got = std::min(want, buffer_.size());
            std::memcpy(out.data(), buffer_.data().data(), got);
            buffer_.consume(got);
        } else {
            const ssize_t n = ::recv(state_->socket.native_handle(), out.data(), want, 0);
            if (n == 0) return fail(http::error::partial_message);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kPending;
                return fail(error_code(errno, boost::system::system_category()));
            }
            got = static_cast<std::size_t>(n);
        }
        *direct_left_ -= got;
        // A drain keeps its own deadline.
        if (!draining) state_->body_arrived(got);
        if (*direct_left_ == 0) body_complete();
        return got;
    }

    // Reads and drops what has come of the body's rest, a bounded amount per
    // call so that a fast sender does not keep the loop from its other
    // connections.
    void drop_available() {
        std::array<char, 16 * 1024> sink;
        for (int reads = 0; reads < kDropReadsPerTurn; ++reads) {
            auto got = try_read(sink);
            if (!got || *got == 0 || *got == kPending) return;
        }
    }
    static constexpr int kDropReadsPerTurn = 16;

    // The watch for the client going away while the handler works. The
    // handler reads no more of the body once it watches, so what is left of
    // it (the multipart epilogue, mostly) is read past first, however long
    // it is: only then can a close be seen. A body that breaks off then is
    // the client gone too, and one whose framing is refused can no longer be
    // answered but with 400, so its work stops as well. The reader lives as
    // long as its exchange, which every resumption checks before touching it.
    static asio::awaitable<void> watch(std::shared_ptr<ConnectionState> state, std::uint64_t exchange,
                                       SocketBodyReader* reader) {
        if (state->exchange != exchange) co_return;
        std::stop_source disconnect = state->disconnect;
        while (!reader->error_ && !reader->complete() && !reader->body_withheld()) {
            reader->drop_available();
            if (reader->error_ || reader->complete()) break;
            auto [ec] = co_await state->socket.async_wait(tcp::socket::wait_read, kUseTuple);
            if (ec || state->exchange != exchange) co_return;
        }
        if (reader->peer_gone_ || reader->framing_refused_) {
            disconnect.request_stop();
            co_return;
        }
        // Looked at on a short period, not on the socket becoming readable: a
        // close that came before such a wait was set up gives the wait no new
        // readiness to wake on, and would go unseen.
        asio::steady_timer tick(state->socket.get_executor());
        while (state->exchange == exchange) {
            if (peer_closed(state->socket)) {
                disconnect.request_stop();
                co_return;
            }
            tick.expires_after(kDisconnectCheck);
            co_await tick.async_wait(kUseTuple);
        }
    }

    std::shared_ptr<ConnectionState> state_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    bool expect_continue_;
    bool continue_sent_ = false;
    bool started_ = false;
    bool ended_ = false;
    // Whether the failure was the client going: the connection ended, was
    // reset, or went too slow, rather than a malformed body.
    bool peer_gone_ = false;
    bool framing_refused_ = false;
    // What is left of a body of known length read past the parser.
    std::optional<std::uint64_t> direct_left_;
    std::optional<std::string> error_;
};

// An answer to a request the server could not take in (bad syntax, headers
// too large, stalled); the connection closes after it.
asio::awaitable<void> reject(ConnectionState& state, http::status status) {
    http::response<http::empty_body> response{status, 11};
    response.set(http::field::date, http_date());
    response.content_length(0);
    response.keep_alive(false);
    state.timed_out = false;
    state.expire_after(limits::kWriteTimeout, true);
    co_await http::async_write(state.socket, response, kUseTuple);
    error_code ignored;
    state.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads and drops the rest of a body the handler did not read. Read as it
// comes from the non-blocking socket, so that the framing is looked at after
// every read, not only once the parser gets somewhere.
asio::awaitable<Drained> drain_body(ConnectionState& state, beast::flat_buffer& buffer, RequestParser& parser) {
    static thread_local std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    state.expire_after(limits::kDrainTimeout);
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = sink.data();
        body.size = sink.size();
        body.more = true;
        error_code ec;
        http::read_some(state.socket, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        drained += sink.size() - parser.get().body().size;
        if (ec == http::error::buffer_overflow || framing_too_long(buffer, parser, ec)) co_return Drained::Refused;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wait_ec] = co_await state.socket.async_wait(tcp::socket::wait_read, kUseTuple);
            if (wait_ec) co_return Drained::Close;
            continue;
        }
        if (ec) co_return Drained::Close;
        if (drained > limits::kMaxDrainBytes) co_return Drained::Close;
    }
    state.expire_never();
    co_return Drained::Whole;
}

asio::awaitable<Drained> SocketBodyReader::drain() {
    if (!direct_left_) co_return co_await drain_body(*state_, buffer_, parser_);
    static thread_local std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    state_->expire_after(limits::kDrainTimeout);
    while (!complete()) {
        auto got = read_direct(sink, true);
        if (!got) co_return Drained::Close;
        if (*got == kPending) {
            auto [ec] = co_await state_->socket.async_wait(tcp::socket::wait_read, kUseTuple);
            if (ec) co_return Drained::Close;
            continue;
        }
        drained += *got;
        if (drained > limits::kMaxDrainBytes) co_return Drained::Close;
    }
    state_->expire_never();
    co_return Drained::Whole;
}

template <class Body>
void copy_headers(http::response<Body>& out, const Response& response) {
    out.set(http::field::date, http_date());
    for (const auto& [name, value] : response.headers) out.insert(name, value);
}

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Passes over the empty lines before a request line, reading until
// something else comes; past kMaxEmptyLines they are left for the parser,
// which refuses them.
asio::awaitable<std::tuple<error_code>> skip_empty_lines(ConnectionState& state, beast::flat_buffer& buffer) {
    std::size_t lines = 0;
    for (;;) {
        const auto* data = static_cast<const char*>(buffer.data().data());
        std::size_t size = buffer.size();
        std::size_t skipped = 0;
        while (lines < limits::kMaxEmptyLines) {
            std::size_t line = 0;
            if (size - skipped >= 2 && data[skipped] == '\r' && data[skipped + 1] == '\n') {
                line = 2;
            } else if (size - skipped >= 1 && data[skipped] == '\n') {
                line = 1;
            } else {
                break;
            }
            skipped += line;
            ++lines;
        }
        buffer.consume(skipped);
        size -= skipped;
        // A lone CR may be the start of one more empty line.
        const bool undecided = size == 0 || (size == 1 && *static_cast<const char*>(buffer.data().data()) == '\r');
        if (!undecided || lines >= limits::kMaxEmptyLines) co_return std::tuple{error_code{}};
        auto [ec, n] = co_await state.socket.async_read_some(buffer.prepare(4096), kUseTuple);
        if (ec) co_return std::tuple{ec};
        buffer.commit(n);
    }
}

// Whether the request names a transfer coding other than chunked.
bool has_other_transfer_coding(const http::request<http::buffer_body>& message) {
    const auto [first, last] = message.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            coding = coding.substr(0, coding.find(';'));
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty() && !beast::iequals(coding, "chunked")) return true;
        }
    }
    return false;
}

asio::awaitable<void> serve_requests(std::shared_ptr<ConnectionState> shared, const Router& router) {
    ConnectionState& state = *shared;
    beast::flat_buffer buffer(limits::kMaxReadBufferBytes);
    for (;;) {
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits::kMaxHeaderBytes));
        parser.body_limit(boost::none);  // handlers pull bodies of any size
        state.expire_after(limits::kHeaderTimeout);
        auto [ec] = co_await skip_empty_lines(state, buffer);
        if (!ec) std::tie(ec, std::ignore) = co_await http::async_read_header(state.socket, buffer, parser, kUseTuple);
        if (ec) {
            if (state.timed_out) {
                if (parser.got_some() || buffer.size() > 0) co_await reject(state, http::status::request_timeout);
            } else if (ec == http::error::header_limit) {
                co_await reject(state, http::status::request_header_fields_too_large);
            } else if (is_parse_error(ec)) {
                co_await reject(state, http::status::bad_request);
            }
            co_return;
        }
        const auto& message = parser.get();
        // A transfer coding other than a final chunked leaves the body's end
        // unknown: reading on would take body bytes for the next request.
        if (message.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
            co_await reject(state, http::status::bad_request);
            co_return;
        }
        // Chunked is the only coding the server can take off; a body under
        // another one (gzip, chunked) would reach the handler still encoded.
        if (has_other_transfer_coding(message)) {
            co_await reject(state, http::status::not_implemented);
            co_return;
        }
        // HTTP/1.1 names exactly one host; with none or two the request is
        // ambiguous about whom it is for.
        if (message.version() >= 11 && message.count(http::field::host) != 1) {
            co_await reject(state, http::status::bad_request);
            co_return;
        }
        state.expire_never();

        Request request = to_request(message);
        bool keep_alive = parser.keep_alive();
        bool head = message.method() == http::verb::head;
        auto expect = message[http::field::expect];
        bool expect_continue = message.version() >= 11 && beast::iequals(expect, "100-continue");

        SocketBodyReader body(shared, buffer, parser, expect_continue);
        Response response = co_await router.handle(request, body);
        body.end_exchange();
        // A body refused for its framing stops the work as a departure does,
        // but its client is still there to be told (below).
        if (response.abandoned && !body.framing_refused()) co_return;

        bool refused = body.framing_refused();
        if (body.failed()) {
            keep_alive = false;
        } else if (!body.complete()) {
            // A body the client still withholds is never sent; reading the
            // rest of a small one keeps the connection.
            if (body.body_withheld()) {
                keep_alive = false;
            } else {
                auto draining = body.drain();
                const Drained drained = co_await std::move(draining);
                keep_alive = keep_alive && drained == Drained::Whole;
                refused = drained == Drained::Refused;
            }
        }
        if (refused) {
            // Whatever the handler made of the body, the request was not
            // one the server could read.
            co_await reject(state, http::status::bad_request);
            co_return;
        }

        http::response<http::string_body> out{static_cast<http::status>(response.status), message.version()};
        copy_headers(out, response);
        out.body() = std::move(response.body);
        out.keep_alive(keep_alive);
        out.prepare_payload();
        state.expire_after(limits::kWriteTimeout, true);
        error_code write_ec;
        if (head) {
            // The headers of the GET answer, its content length included.
            http::response_serializer<http::string_body> serializer{out};
            std::tie(write_ec, std::ignore) = co_await http::async_write_header(state.socket, serializer, kUseTuple);
        } else {
            std::tie(write_ec, std::ignore) = co_await http::async_write(state.socket, out, kUseTuple);
        }
        if (write_ec) co_return;
        if (!keep_alive) {
            error_code ignored;
            state.socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// The connections being served and those being turned away, counted so
// that neither grows past its bound. A ticket stands for one, for as long as
// it lives.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
public:
    using Ticket = std::shared_ptr<const void>;

    explicit ConnectionCount(std::size_t bound) : bound_(bound) {}

    std::optional<Ticket> take() {
        if (live_.fetch_add(1, std::memory_order_relaxed) >= bound_) {
            live_.fetch_sub(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        auto self = shared_from_this();
        return Ticket(self.get(), [self](const void*) { self->live_.fetch_sub(1, std::memory_order_relaxed); });
    }

private:
    std::size_t bound_;
    std::atomic<std::size_t> live_{0};
};

// Connections past the bound being answered 503 at once; more than this and
// they are closed unanswered, so that a flood cannot take the reserve.
constexpr std::size_t kMaxTurnedAway = limits::kReservedDescriptors / 2;
// How long a turned-away connection is given to take its answer.
constexpr std::chrono::seconds kTurnAwayTime{1};

// Answers a connection past the bound 503 and closes it. The request is
// read and dropped first (waiting a moment for it): closing on unread bytes
// would reset the connection, and the client could lose the answer.
asio::awaitable<void> turn_away(tcp::socket socket, [[maybe_unused]] ConnectionCount::Ticket ticket) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    asio::steady_timer limit(socket.get_executor());
    limit.expires_after(kTurnAwayTime);
    // The expiry may already be queued when the exchange ends and this
    // frame goes: the handler then finds the flag gone, not a freed socket.
    auto open = std::make_shared<tcp::socket*>(&socket);
    limit.async_wait([weak = std::weak_ptr(open)](error_code ec) {
        error_code ignored;
        if (const auto socket = weak.lock(); socket && !ec) (*socket)->cancel(ignored);
    });
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(kBusy), kUseTuple);
    error_code ignored;
    if (!write_ec) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 4096> sink;
        for (std::size_t dropped = 0; dropped < limits::kMaxHeaderBytes;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
            if (ec) break;
            dropped += n;
            if (socket.available(ec) == 0 || ec) break;
        }
    }
    limit.cancel();
    socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, asio::strand<asio::io_context::executor_type> watch,
                                       std::shared_ptr<const Router> router,
                                       [[maybe_unused]] ConnectionCount::Ticket ticket,
                                       [[maybe_unused]] std::shared_ptr<const void> placed) {
    error_code ignored;
    socket.non_blocking(true, ignored);
    auto state = std::make_shared<ConnectionState>(std::move(socket), watch);
    asio::co_spawn(watch, watchdog(state), asio::detached);
    try {
        co_await serve_requests(state, *router);
    } catch (...) {
        // A failing connection ends alone.
    }
    {
        std::lock_guard lock(state->close_mutex);
        state->closed = true;
        state->socket.close(ignored);
    }
    asio::post(watch, [state] { state->timer.cancel(); });
}

// The bound on connections for this process's descriptor limit.
std::size_t process_connection_bound() {
    // Without a limit the kernel's per-process bound still holds; the
    // system's usual default when it cannot be read.
    constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 20;
    rlimit limit{};
    std::uint64_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        descriptors = limit.rlim_cur == RLIM_INFINITY ? kUnlimited : std::uint64_t{limit.rlim_cur};
    }
    return connection_bound(descriptors, job_bound());
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Runtime& runtime, std::shared_ptr<const Router> router) {
    asio::steady_timer pause(acceptor.get_executor());
    // Shared with the connections, which may outlive the loop's own frame.
    auto served = std::make_shared<ConnectionCount>(process_connection_bound());
    auto turned_away = std::make_shared<ConnectionCount>(kMaxTurnedAway);
    for (;;) {
        auto [worker, placed] = runtime.next_worker();
        auto [ec, socket] = co_await acceptor.async_accept(worker, kUseTuple);
        if (ec) {
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
                ec == asio::error::connection_aborted) {
                continue;
            }
            logging::error(kAcceptTarget, fmt::format("accept error: {}", from_error_code(ec).display()));
            pause.expires_after(limits::kAcceptErrorPause);
            co_await pause.async_wait(kUseTuple);
            continue;
        }
        auto executor = socket.get_executor();
        if (auto ticket = served->take()) {
            asio::co_spawn(executor,
                           serve_connection(std::move(socket), asio::make_strand(worker), router,
                                            std::move(*ticket), std::move(placed)),
                           [](std::exception_ptr) {
                               // A connection error ends that connection only.
                           });
        } else if (auto refusal = turned_away->take()) {
            asio::co_spawn(executor, turn_away(std::move(socket), std::move(*refusal)),
                           [](std::exception_ptr) {});
        }
        // Otherwise the socket closes here, unanswered.
    }
}

}  // namespace

IoError IoError::from_errno(int code) {
    return IoError{Form::Os, code, errno_kind(code), std::strerror(code)};
}

std::string IoError::debug() const {
    switch (form) {
        case Form::Os:
            return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind, debug_quoted(message));
        case Form::Simple:
            return fmt::format("Error {{ kind: {}, message: {} }}", kind, debug_quoted(message));
        case Form::Custom:
            return fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_quoted(message));
    }
    return message;
}

std::size_t connection_bound(std::uint64_t descriptors, std::size_t jobs) {
    const std::uint64_t reserve = limits::kReservedDescriptors + std::uint64_t{jobs} * limits::kDescriptorsPerJob;
    if (descriptors <= reserve + limits::kDescriptorsPerConnection) return 1;
    return static_cast<std::size_t>((descriptors - reserve) / limits::kDescriptorsPerConnection);
}

std::string IoError::display() const {
    if (form == Form::Os) return fmt::format("{} (os error {})", message, code);
    return message;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
    std::unique_ptr<Runtime> runtime(new Runtime());
    try {
        std::size_t count = std::max<std::size_t>(available_threads(), 1);
        runtime->connections_ = std::make_unique<std::atomic<std::size_t>[]>(count);
        for (std::size_t i = 0; i < count; ++i) {
            runtime->workers_.push_back(std::make_unique<asio::io_context>());
            runtime->threads_.emplace_back([ctx = runtime->workers_.back().get()] {
                auto guard = asio::make_work_guard(*ctx);
                ctx->run();
            });
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return runtime;
}

Runtime::Assignment Runtime::next_worker() {
    const std::size_t count = workers_.size();
    std::size_t chosen = next_;
    std::size_t fewest = connections_[chosen].load(std::memory_order_relaxed);
    for (std::size_t step = 1; step < count && fewest > 0; ++step) {
        const std::size_t i = (next_ + step) % count;
        const std::size_t here = connections_[i].load(std::memory_order_relaxed);
        if (here < fewest) {
            chosen = i;
            fewest = here;
        }
    }
    next_ = (chosen + 1) % count;
    std::atomic<std::size_t>* counter = &connections_[chosen];
    counter->fetch_add(1, std::memory_order_relaxed);
    return {*workers_[chosen],
            std::shared_ptr<const void>(counter, [](std::atomic<std::size_t>* c) { c->fetch_sub(1, std::memory_order_relaxed); })};
}

Runtime::~Runtime() {
    for (auto& w : workers_) w->stop();
    for (auto& t : threads_) t.join();
}

std::expected<tcp::acceptor, IoError> bind_listener(asio::io_context& context, std::string_view address) {
    std::vector<tcp::endpoint> endpoints;
    if (auto direct = parse_socket_address(address)) {
        endpoints.push_back(*direct);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return std::unexpected(IoError{IoError::Form::Simple, 0, "InvalidInput", "invalid socket address"});
        }
        auto port = parse_port_text(address.substr(colon + 1));
        if (!port) return std::unexpected(IoError{IoError::Form::Simple, 0, "InvalidInput", "invalid port value"});
        std::promise<std::expected<std::vector<tcp::endpoint>, IoError>> promise;
        auto future = promise.get_future();
        blocking_pool().submit([&promise, host = std::string(address.substr(0, colon)), port = *port] {
            promise.set_value(lookup(host, port));
        });
        auto found = future.get();
        if (!found) return std::unexpected(found.error());
        endpoints = std::move(*found);
    }
    if (endpoints.empty()) {
        return std::unexpected(
            IoError{IoError::Form::Simple, 0, "InvalidInput", "could not resolve to any address"});
    }
    IoError last;
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(context);
        error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        last = from_error_code(ec);
    }
    return std::unexpected(last);
}

void start_serving(Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
    asio::co_spawn(runtime.main(), accept_loop(std::move(acceptor), runtime, std::move(router)),
                   asio::detached);
}

void serve(Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
    start_serving(runtime, std::move(acceptor), std::move(router));
    for (;;) {
        runtime.main().run();
        runtime.main().restart();
    }
}

}  // namespace harkwell
