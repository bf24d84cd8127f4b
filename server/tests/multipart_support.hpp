// Bodies for the multipart tests: a source that hands a body out in chunks
// of a chosen size (so every split of a delimiter gets exercised), and a
// builder of well-formed form-data bodies.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace harkwell::test {

class ChunkedSource final : public multipart::Source {
public:
    // fail_at_end: the last read reports a failure instead of the end.
    // pending_first: every chunk is preceded by a read that has nothing yet,
    // as from a non-blocking socket.
    ChunkedSource(std::string body, std::size_t chunk, bool fail_at_end = false, bool pending_first = false)
        : body_(std::move(body)), chunk_(chunk), fail_at_end_(fail_at_end), pending_first_(pending_first) {}

    std::ptrdiff_t read(char* out, std::size_t size) override {
        if (pending_first_ && (was_pending_ = !was_pending_)) return multipart::pending;
        if (offset_ == body_.size()) return fail_at_end_ ? -1 : 0;
        const std::size_t n = std::min({size, chunk_, body_.size() - offset_});
        std::memcpy(out, body_.data() + offset_, n);
        offset_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

    std::size_t consumed() const { return offset_; }

private:
    std::string body_;
    std::size_t chunk_;
    bool fail_at_end_;
    bool pending_first_;
    bool was_pending_ = false;
    std::size_t offset_ = 0;
};

inline constexpr std::string_view kBoundary = "XyZzy-42";

struct FormField {
    std::string name;
    std::string content;
    std::optional<std::string> filename = std::nullopt;
};

// A complete body: each field as a part with a Content-Disposition, then the
// close delimiter.
inline std::string form_body(const std::vector<FormField>& fields, std::string_view boundary = kBoundary) {
    std::string body;
    for (const auto& field : fields) {
        body += "--" + std::string(boundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + field.name + "\"";
        if (field.filename) body += "; filename=\"" + *field.filename + "\"";
        body += "\r\n";
        if (field.filename) body += "Content-Type: application/octet-stream\r\n";
        body += "\r\n" + field.content + "\r\n";
    }
    body += "--" + std::string(boundary) + "--\r\n";
    return body;
}

}  // namespace harkwell::test
