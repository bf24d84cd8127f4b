#include "http/http_types.hpp"

#include <algorithm>

namespace harkwell {

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> read_body(BodyReader& body, std::span<char> out) {
    for (;;) {
        auto got = body.try_read(out);
        if (!got || *got != BodyReader::kPending) co_return got;
        co_await body.readable();
    }
}

}  // namespace harkwell
