// Routes requests to handlers by exact path and method, with the 405 and 404
// answers and the request-tracing lines around every request.
//
// Handlers run on the event loop that serves the connection and never block
// it. A plain Handler answers at once. A coroutine handler (AsyncHandler)
// reads the body as it arrives and hands blocking work (engine runs) to the
// blocking pool through the job admission (runtime.hpp), waiting for both
// without holding the thread. Whatever body a handler leaves unread is
// drained or the connection is closed after the answer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "http/http_types.hpp"

namespace harkwell {

using Handler = std::function<Response(const Request&, BodyReader&, const AppState&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Response>(const Request&, BodyReader&, const AppState&)>;

class Router {
public:
    explicit Router(std::shared_ptr<const AppState> state);

    // One handler for one method on one exact path. A GET route also answers
    // HEAD (the server sends the headers, the GET body's length included,
    // without the body).
    Router& route(std::string_view method, std::string_view path, Handler handler);
    Router& route_async(std::string_view method, std::string_view path, AsyncHandler handler);
    // For every path no route names, whatever the method.
    Router& fallback(Handler handler);

    // Routes one request and writes the tracing lines around it. When the
    // body came too slowly the answer is 408, whatever the handler said.
    boost::asio::awaitable<Response> handle(const Request& request, BodyReader& body) const;

    const AppState& state() const noexcept { return *state_; }

private:
    using AnyHandler = std::variant<Handler, AsyncHandler>;
    struct Route {
        std::vector<std::pair<std::string, AnyHandler>> methods;  // in registration order
        std::string allow;                                        // "GET,HEAD", "POST"
    };

    Router& add(std::string_view method, std::string_view path, AnyHandler handler);
    boost::asio::awaitable<Response> dispatch(const Request& request, BodyReader& body) const;
    boost::asio::awaitable<Response> call(const AnyHandler& handler, const Request& request, BodyReader& body) const;

    std::shared_ptr<const AppState> state_;
    std::map<std::string, Route, std::less<>> routes_;
    std::optional<AnyHandler> fallback_;
};

// The request span as a log context ("request{method=... uri=...
// version=...}: "), empty while the span is disabled. A coroutine handler, or
// work it hands to the blocking pool, re-enters it with
// logging::SpanGuard(context) so that its lines carry the request, as the
// lines of plain handlers do.
std::string request_span_context(const Request& request);

// The service of the server: the health routes, the not-found fallback and
// the tracing layer, over the shared state.
std::shared_ptr<const Router> build_router(std::shared_ptr<const AppState> state);

// Log targets of the request-tracing lines (apart from the server's own
// harkwell_rs targets, so that a filter can select them alone).
inline constexpr std::string_view kTraceSpanTarget = "http_trace::make_span";
inline constexpr std::string_view kTraceRequestTarget = "http_trace::on_request";
inline constexpr std::string_view kTraceResponseTarget = "http_trace::on_response";
inline constexpr std::string_view kTraceFailureTarget = "http_trace::on_failure";

}  // namespace harkwell
