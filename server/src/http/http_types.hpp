// The plain request and response records handlers work with, independent of
// the HTTP library underneath, and the body they read.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace harkwell {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> headers;

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The request body as it arrives, and word of the client going away. Nothing
// here blocks: try_read takes what has come, readable() waits for more
// without holding the thread.
class BodyReader {
public:
    // What try_read gives when nothing has arrived since the last read.
    static constexpr std::size_t kPending = static_cast<std::size_t>(-1);

    virtual ~BodyReader() = default;
    // Up to out.size() bytes: the count, 0 once the body is complete, or
    // kPending. An error text means the body could not be read (connection
    // closed, bad chunking, too slow).
    virtual std::expected<std::size_t, std::string> try_read(std::span<char> out) = 0;
    // Completes once try_read may have something new to give.
    virtual boost::asio::awaitable<void> readable() = 0;
    // Whether reading failed because the client sent too slowly (an idle
    // gap or a rate below the minimum).
    virtual bool timed_out() const { return false; }
    // Requested when the client closes its connection while the handler is
    // at work (converting, analysing), so that the work can stop. The
    // watching starts at the first call; from then on the handler reads no
    // more of the body, and what is left of it is read past.
    virtual std::stop_token disconnected() = 0;
};

// try_read, waiting while the body is pending.
boost::asio::awaitable<std::expected<std::size_t, std::string>> read_body(BodyReader& body, std::span<char> out);

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // content-type included
    std::string body;
    // The client has gone: nothing is sent, the connection just closes.
    bool abandoned = false;

    static Response json(unsigned status, std::string body) {
        return {status, {{"content-type", "application/json"}}, std::move(body)};
    }
    static Response text(unsigned status, std::string body) {
        return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
    }
};

}  // namespace harkwell
