// libFuzzer target for the multipart reader. The input's first byte picks the
// chunk sizes of the source and of the reads, and whether the source, like a
// non-blocking socket, has nothing on every other read; the rest is the body,
// read with a fixed boundary. The Content-Type and Content-Disposition parsers get the
// body's first line as well.
//
// Besides memory errors it checks what a consumer relies on: part data never
// holds the delimiter, and the reader never hands out more bytes than the
// body has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

namespace {

constexpr std::string_view kBoundary = "fz";

class Source final : public harkwell::multipart::Source {
public:
    Source(const char* data, std::size_t size, std::size_t chunk, bool pending)
        : data_(data), size_(size), chunk_(chunk), pending_(pending) {}
    std::ptrdiff_t read(char* out, std::size_t size) override {
        if (pending_ && (was_pending_ = !was_pending_)) return harkwell::multipart::pending;
        const std::size_t n = std::min({size, chunk_, size_ - offset_});
        std::memcpy(out, data_ + offset_, n);
        offset_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

private:
    const char* data_;
    std::size_t size_;
    std::size_t chunk_;
    bool pending_;
    bool was_pending_ = false;
    std::size_t offset_ = 0;
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + (data[0] & 0x0f) * 97;
    const std::size_t read_size = 1 + (data[0] >> 4) * 331;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const std::size_t body_size = size - 1;

    const std::string_view text(body, body_size);
    const std::string_view first_line = text.substr(0, text.find('\n'));
    if (auto boundary = harkwell::multipart::boundary_from_content_type(first_line))
        check(!boundary->empty() && boundary->size() <= harkwell::multipart::max_boundary_length);
    (void)harkwell::multipart::parse_content_disposition(first_line);

    Source source(body, body_size, chunk, (data[0] & 1) != 0);
    harkwell::multipart::Reader reader(source, kBoundary);
    const std::string delimiter = "\r\n--" + std::string(kBoundary);
    std::string buffer(read_size, '\0');
    std::size_t handed_out = 0;
    auto next = [&] {
        harkwell::multipart::Next n;
        while ((n = reader.next_part()) == harkwell::multipart::Next::Pending) {
        }
        return n;
    };
    for (int part = 0; next() == harkwell::multipart::Next::Part; ++part) {
        // Every other part is skipped unread, as the form reader does with
        // fields it does not know.
        if (part % 2 == 1) continue;
        std::string content;
        for (;;) {
            const std::ptrdiff_t n = reader.read(buffer.data(), buffer.size());
            if (n == harkwell::multipart::pending) continue;
            if (n <= 0) break;
            content.append(buffer.data(), static_cast<std::size_t>(n));
        }
        handed_out += content.size();
        check(content.find(delimiter) == std::string::npos);
    }
    check(handed_out <= body_size);
    return 0;
}
