#include "http/server.hpp"

#include "http/peer_watch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>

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

// The worker threads available to this process (its CPU affinity), as the
// serving pool is sized by.
std::size_t available_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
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

// A blocking view of the connection's socket for handlers that pull the
// body: reads and writes wait at most the given time for the socket to
// become ready. The socket is in non-blocking mode; asynchronous operations
// on it are not affected.
class TimedSyncSocket {
public:
    TimedSyncSocket(tcp::socket& socket, std::chrono::milliseconds timeout) : socket_(socket), timeout_(timeout) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.read_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait(POLLIN, ec)) return 0;
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            std::size_t n = socket_.write_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait(POLLOUT, ec)) return 0;
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    bool wait(short events, error_code& ec) {
        pollfd p{socket_.native_handle(), events, 0};
        for (;;) {
            int rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
            if (rc > 0) {
                ec = {};
                return true;
            }
            if (rc == 0) {
                ec = beast::error::timeout;
                return false;
            }
            if (errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    tcp::socket& socket_;
    std::chrono::milliseconds timeout_;
};

using RequestParser = http::request_parser<http::buffer_body>;

// Bytes a body read may take from the socket at once.
constexpr std::size_t kBodyReadBuffer = 64 * 1024;

class SocketBodyReader final : public BodyReader {
public:
    SocketBodyReader(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue)
        : socket_(socket, limits::kBodyIdleTimeout), buffer_(buffer), parser_(parser),
          expect_continue_(expect_continue) {
        // Beast reads no more than the buffer's free capacity (at least 512
        // bytes); a buffer grown only to the request headers would move an
        // upload 512 bytes per system call.
        buffer_.reserve(kBodyReadBuffer);
    }

    std::expected<std::size_t, std::string> read(std::span<char> out) override {
        if (error_) return std::unexpected(*error_);
        if (parser_.is_done()) return 0;
        if (out.empty()) return std::unexpected(std::string("read buffer is empty"));
        if (expect_continue_ && !continue_sent_) {
            // The client holds the body back until told to go on; only a
            // handler that wants the body asks for it.
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            asio::write(socket_, asio::buffer(kContinue), ec);
            if (ec) return fail(ec);
            continue_sent_ = true;
        }
        for (;;) {
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            body.more = true;
            error_code ec;
            http::read_some(socket_, buffer_, parser_, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return fail(ec);
            std::size_t got = out.size() - parser_.get().body().size;
            if (got > 0 || parser_.is_done()) return got;
        }
    }

    bool failed() const noexcept { return error_.has_value(); }
    // Whether the client may still be holding the body back for a 100.
    bool body_withheld() const noexcept { return expect_continue_ && !continue_sent_; }

private:
    std::unexpected<std::string> fail(const error_code& ec) {
        error_ = ec == beast::error::timeout ? std::string("timed out waiting for the request body") : ec.message();
        return std::unexpected(*error_);
    }

    TimedSyncSocket socket_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    bool expect_continue_;
    bool continue_sent_ = false;
    std::optional<std::string> error_;
};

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

// One connection's socket and its deadline. A single timer per connection
// enforces the deadline: it wakes at the deadline it last saw and re-arms
// when the deadline has moved on, so a request costs no timer operation of
// its own. The timer lives on a strand of its own; it touches the socket
// only through shutdown(2) of the descriptor, under the mutex that also
// guards the close, so the connection's own operations need no strand.
struct ConnectionState {
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    ConnectionState(tcp::socket s, asio::strand<asio::io_context::executor_type> watch)
        : socket(std::move(s)), timer(watch) {}

    // While reading, a missed deadline ends the read side only, so that a
    // 408 can still be written; while writing, both sides.
    void expire_after(Clock::duration d, bool writing = false) {
        this->writing.store(writing, std::memory_order_relaxed);
        deadline.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void expire_never() { deadline.store(kNever, std::memory_order_relaxed); }

    tcp::socket socket;
    asio::steady_timer timer;
    std::atomic<std::int64_t> deadline{kNever};
    std::atomic<bool> writing{false};
    std::atomic<bool> timed_out{false};
    std::mutex close_mutex;
    bool closed = false;
};

// While a deadline is off (a handler runs), look again after this long.
constexpr std::chrono::seconds kWatchdogIdleCheck{1};

asio::awaitable<void> watchdog(std::shared_ptr<ConnectionState> state) {
    for (;;) {
        auto now = ConnectionState::Clock::now();
        std::int64_t deadline = state->deadline.load(std::memory_order_relaxed);
        {
            std::lock_guard lock(state->close_mutex);
            if (state->closed) co_return;
            if (deadline <= now.time_since_epoch().count()) {
                state->timed_out = true;
                state->expire_never();
                ::shutdown(state->socket.native_handle(), state->writing ? SHUT_RDWR : SHUT_RD);
                deadline = ConnectionState::kNever;
            }
        }
        state->timer.expires_at(deadline == ConnectionState::kNever
                                    ? now + kWatchdogIdleCheck
                                    : ConnectionState::Clock::time_point(ConnectionState::Clock::duration(deadline)));
        co_await state->timer.async_wait(kUseTuple);
    }
}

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

// Reads and drops the rest of a body the handler did not read; false when it
// is too large or too slow to keep the connection.
asio::awaitable<bool> drain_body(ConnectionState& state, beast::flat_buffer& buffer, RequestParser& parser) {
    static thread_local std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    state.expire_after(limits::kDrainTimeout);
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = sink.data();
        body.size = sink.size();
        body.more = true;
        auto [ec, n] = co_await http::async_read_some(state.socket, buffer, parser, kUseTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
        drained += sink.size() - parser.get().body().size;
        if (drained > limits::kMaxDrainBytes) co_return false;
    }
    state.expire_never();
    co_return true;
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

asio::awaitable<void> serve_requests(ConnectionState& state, const Router& router) {
    beast::flat_buffer buffer;
    for (;;) {
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits::kMaxHeaderBytes));
        parser.body_limit(boost::none);  // handlers pull bodies of any size
        state.expire_after(limits::kHeaderTimeout);
        auto [ec, n] = co_await http::async_read_header(state.socket, buffer, parser, kUseTuple);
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
        state.expire_never();

        Request request = to_request(message);
        bool keep_alive = parser.keep_alive();
        bool head = message.method() == http::verb::head;
        auto expect = message[http::field::expect];
        bool expect_continue = message.version() >= 11 && beast::iequals(expect, "100-continue");

        // For as long as the request is served: a client that closes its
        // connection (or its sending side) has given the request up.
        PeerWatch peer(state.socket.native_handle());
        request.client_gone = peer.token();
        SocketBodyReader body(state.socket, buffer, parser, expect_continue);
        Response response = co_await router.handle(request, body);

        if (body.failed()) {
            keep_alive = false;
        } else if (!parser.is_done()) {
            // A body the client still withholds is never sent; reading the
            // rest of a small one keeps the connection.
            if (body.body_withheld() || !co_await drain_body(state, buffer, parser)) keep_alive = false;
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

asio::awaitable<void> serve_connection(tcp::socket socket, asio::strand<asio::io_context::executor_type> watch,
                                       std::shared_ptr<const Router> router) {
    error_code ignored;
    socket.non_blocking(true, ignored);
    auto state = std::make_shared<ConnectionState>(std::move(socket), watch);
    asio::co_spawn(watch, watchdog(state), asio::detached);
    try {
        co_await serve_requests(*state, *router);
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

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Runtime& runtime, std::shared_ptr<const Router> router) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        asio::io_context& worker = runtime.next_worker();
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
        asio::co_spawn(executor, serve_connection(std::move(socket), asio::make_strand(worker), router),
                       [](std::exception_ptr) {
                           // A connection error ends that connection only.
                       });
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

std::string IoError::display() const {
    if (form == Form::Os) return fmt::format("{} (os error {})", message, code);
    return message;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
    std::unique_ptr<Runtime> runtime(new Runtime());
    try {
        std::size_t count = available_threads();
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

asio::io_context& Runtime::next_worker() noexcept {
    asio::io_context& ctx = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    return ctx;
}

Runtime::~Runtime() {
    for (auto& w : workers_) w->stop();
    for (auto& t : threads_) t.join();
    // Stand-ins leave a stopped context at their next look (the serving
    // process never gets here; an in-process test server does).
    while (BlockInPlace::active() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
