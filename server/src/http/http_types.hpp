// The plain request and response records handlers work with, independent of
// the HTTP library underneath.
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

namespace harkwell {

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> headers;
    // Stopped once the client that sent the request has gone, so that work
    // whose answer nobody will read can end early.
    std::stop_token client_gone;

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Pulls the request body as it arrives. Reads block the serving thread.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads up to out.size() bytes; 0 means the body is complete. An error
    // text means the body could not be read (connection closed, bad chunking).
    virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // content-type included
    std::string body;

    static Response json(unsigned status, std::string body) {
        return {status, {{"content-type", "application/json"}}, std::move(body)};
    }
    static Response text(unsigned status, std::string body) {
        return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
    }
};

}  // namespace harkwell
