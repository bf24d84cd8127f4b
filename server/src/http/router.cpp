#include "http/router.hpp"

#include <chrono>
#include <optional>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "handlers/aio.hpp"
#include "handlers/diarize.hpp"
#include "handlers/health.hpp"
#include "handlers/transcribe.hpp"
#include "handlers/not_found.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace harkwell {
namespace {

std::string version_text(unsigned version) { return fmt::format("HTTP/{}.{}", version / 10, version % 10); }

std::string latency_text(std::chrono::steady_clock::duration elapsed) {
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The request span, entered only when enabled: building its fields costs
// more than serving a health request.
class RequestSpan {
public:
    explicit RequestSpan(const Request& request) {
        if (logging::enabled(logging::Level::Debug, kTraceSpanTarget)) {
            guard_.emplace(logging::Level::Debug, kTraceSpanTarget, "request",
                           std::vector<logging::Field>{{"method", request.method},
                                                       {"uri", utf8_escaped(request.target)},
                                                       {"version", version_text(request.version)}});
        }
    }

    std::string context() const { return guard_ ? guard_->prefix() : std::string(); }

private:
    std::optional<logging::SpanGuard> guard_;
};

}  // namespace

std::string request_span_context(const Request& request) {
    if (!logging::enabled(logging::Level::Debug, kTraceSpanTarget)) return {};
    RequestSpan span(request);
    return span.context();
}

Router::Router(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

Router& Router::route(std::string_view method, std::string_view path, Handler handler) {
    return add(method, path, std::move(handler));
}

Router& Router::route_async(std::string_view method, std::string_view path, AsyncHandler handler) {
    return add(method, path, std::move(handler));
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::add(std::string_view method, std::string_view path, AnyHandler handler) {
    auto& route = routes_[std::string(path)];
    route.methods.emplace_back(std::string(method), std::move(handler));
    route.allow.clear();
    bool has_head = false;
    for (const auto& [m, h] : route.methods) has_head = has_head || m == "HEAD";
    for (const auto& [m, h] : route.methods) {
        if (!route.allow.empty()) route.allow += ',';
        route.allow += m;
        if (m == "GET" && !has_head) route.allow += ",HEAD";
    }
    return *this;
}

boost::asio::awaitable<Response> Router::call(const AnyHandler& handler, const Request& request,
                                              BodyReader& body) const {
    if (const auto* plain = std::get_if<Handler>(&handler)) {
        // The span stays entered while a plain handler runs, so its lines
        // carry the request context (when the span is enabled).
        RequestSpan span(request);
        co_return (*plain)(request, body, *state_);
    }
    co_return co_await std::get<AsyncHandler>(handler)(request, body, *state_);
}

boost::asio::awaitable<Response> Router::dispatch(const Request& request, BodyReader& body) const {
    auto found = routes_.find(request.path);
    if (found == routes_.end()) {
        if (!fallback_) co_return not_found_handler();
        co_return co_await call(*fallback_, request, body);
    }
    const Route& route = found->second;
    const AnyHandler* chosen = nullptr;
    const AnyHandler* get = nullptr;
    for (const auto& [method, handler] : route.methods) {
        if (method == request.method) chosen = &handler;
        if (method == "GET") get = &handler;
    }
    if (chosen == nullptr && request.method == "HEAD") chosen = get;
    if (chosen == nullptr) {
        co_return Response{405, {{"allow", route.allow}}, {}};
    }
    co_return co_await call(*chosen, request, body);
}

boost::asio::awaitable<Response> Router::handle(const Request& request, BodyReader& body) const {
    auto started = std::chrono::steady_clock::now();
    bool trace_response = logging::enabled(logging::Level::Debug, kTraceResponseTarget);
    if (logging::enabled(logging::Level::Debug, kTraceRequestTarget)) {
        RequestSpan span(request);
        logging::debug(kTraceRequestTarget, "started processing request");
    }
    Response response = co_await dispatch(request, body);
    if (body.timed_out()) response = Response{408, {}, {}};
    if (!trace_response && response.status < 500) co_return response;
    std::string latency = latency_text(std::chrono::steady_clock::now() - started);
    RequestSpan span(request);
    if (trace_response) {
        logging::debug(kTraceResponseTarget, "finished processing request",
                       {{"latency", latency}, {"status", std::to_string(response.status)}});
    }
    if (response.status >= 500) {
        auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(response.status));
        logging::error(kTraceFailureTarget, "response failed",
                       {{"classification", fmt::format("Status code: {} {}", response.status, std::string_view(reason))},
                        {"latency", latency}});
    }
    co_return response;
}

std::shared_ptr<const Router> build_router(std::shared_ptr<const AppState> state) {
    auto router = std::make_shared<Router>(std::move(state));
    auto health = [](const Request&, BodyReader&, const AppState&) { return health_handler(); };
    // Uploads of any size: the handlers stream the body, there is no limit.
    router->route_async("POST", "/transcribe", transcribe_handler);
    router->route_async("POST", "/diarize", diarize_handler);
    router->route_async("POST", "/inference", aio_handler);
    router->route("GET", "/", health);
    router->route("GET", "/health", health);
    router->fallback([](const Request&, BodyReader&, const AppState&) { return not_found_handler(); });
    return router;
}

}  // namespace harkwell
