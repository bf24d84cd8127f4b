#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace harkwell::multipart {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_ows(char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// RFC 9110 tchar.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

void skip_ows(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_ows(s[i])) ++i;
}

// A media or disposition type followed by parameters. Values are tokens or
// quoted strings; unquoted values are taken up to the next ";" or space, a
// little wider than a token, because clients send boundaries such as
// "a=b/c" unquoted.
struct Parsed {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
};

std::optional<Parsed> parse_with_params(std::string_view s) {
    Parsed out;
    std::size_t i = 0;
    skip_ows(s, i);
    const std::size_t type_begin = i;
    while (i < s.size() && s[i] != ';' && !is_ows(s[i])) ++i;
    if (i == type_begin) return std::nullopt;
    out.type = lower(s.substr(type_begin, i - type_begin));
    for (;;) {
        skip_ows(s, i);
        if (i == s.size()) return out;
        if (s[i] != ';') return std::nullopt;
        ++i;
        skip_ows(s, i);
        if (i == s.size() || s[i] == ';') continue;  // empty parameter, e.g. a trailing ";"
        const std::size_t name_begin = i;
        while (i < s.size() && is_tchar(s[i])) ++i;
        if (i == name_begin) return std::nullopt;
        std::string name = lower(s.substr(name_begin, i - name_begin));
        skip_ows(s, i);
        if (i == s.size() || s[i] != '=') return std::nullopt;
        ++i;
        skip_ows(s, i);
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                const char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i == s.size()) return std::nullopt;
                    value.push_back(s[i++]);
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return std::nullopt;
        } else {
            const std::size_t value_begin = i;
            while (i < s.size() && s[i] != ';' && !is_ows(s[i])) ++i;
            if (i == value_begin) return std::nullopt;
            value.assign(s.substr(value_begin, i - value_begin));
        }
        out.params.emplace_back(std::move(name), std::move(value));
    }
}

const std::string* find_param(const Parsed& parsed, std::string_view name) {
    for (const auto& [key, value] : parsed.params)
        if (key == name) return &value;
    return nullptr;
}

// Header values may hold visible characters, spaces, tabs and bytes of
// multi-byte characters, nothing else (RFC 9110 field-value); a NUL or a bare
// CR in a part header means the body is broken or hostile.
bool valid_header_text(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

}  // namespace

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
    auto parsed = parse_with_params(content_type);
    if (!parsed || parsed->type != "multipart/form-data") return std::nullopt;
    const std::string* boundary = find_param(*parsed, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > max_boundary_length) return std::nullopt;
    if (boundary->find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return *boundary;
}

std::optional<Disposition> parse_content_disposition(std::string_view value) {
    auto parsed = parse_with_params(value);
    if (!parsed) return std::nullopt;
    Disposition out;
    out.type = std::move(parsed->type);
    if (const std::string* name = find_param(*parsed, "name")) out.name = *name;
    if (const std::string* filename = find_param(*parsed, "filename")) out.filename = *filename;
    return out;
}

Reader::Reader(Source& source, std::string_view boundary)
    : source_(source),
      delimiter_("\r\n--" + std::string(boundary)),
      buffer_(new char[buffer_size]) {
    // The first delimiter may open the body without the line break that
    // precedes every other one; a line break put in front of the body makes
    // the preamble an ordinary part to skip.
    buffer_[0] = '\r';
    buffer_[1] = '\n';
    end_ = 2;
}

Next Reader::fail(std::string detail) {
    if (state_ != State::Failed) {
        state_ = State::Failed;
        detail_ = std::move(detail);
    }
    return Next::Error;
}

Reader::Fill Reader::fill() {
    if (eof_) return Fill::Eof;
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        clean_ = clean_ > begin_ ? clean_ - begin_ : 0;
        if (found_ != npos) found_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_size) {
        fail("internal error: read buffer full");
        return Fill::Error;
    }
    const std::ptrdiff_t n = source_.read(buffer_.get() + end_, buffer_size - end_);
    if (n == pending) return Fill::Pending;
    if (n < 0) {
        fail("the request body could not be read");
        return Fill::Error;
    }
    if (n == 0) {
        eof_ = true;
        return Fill::Eof;
    }
    end_ += static_cast<std::size_t>(n);
    return Fill::Some;
}

const char* Reader::find_delimiter(const char* from, const char* to) const {
    // Every delimiter starts with a CR, rare in most data: memchr skips to
    // each candidate far faster than a general substring search would.
    const std::size_t d = delimiter_.size();
    while (static_cast<std::size_t>(to - from) >= d) {
        const void* cr = std::memchr(from, '\r', static_cast<std::size_t>(to - from) - d + 1);
        if (cr == nullptr) return nullptr;
        const char* at = static_cast<const char*>(cr);
        // The LF after the CR first: in arbitrary data most CRs have none,
        // and that test is far cheaper than a call.
        if (at[1] == '\n' && std::memcmp(at, delimiter_.data(), d) == 0) return at;
        from = at + 1;
    }
    return nullptr;
}

std::ptrdiff_t Reader::available() {
    const std::size_t d = delimiter_.size();
    for (;;) {
        if (found_ != npos) return static_cast<std::ptrdiff_t>(found_ - begin_);
        const std::size_t from = std::max(begin_, clean_);
        if (end_ >= from + d) {
            const char* base = buffer_.get();
            const char* hit = find_delimiter(base + from, base + end_);
            if (hit != nullptr) {
                found_ = static_cast<std::size_t>(hit - base);
                clean_ = found_;
                continue;
            }
            // A delimiter may still start in the last d - 1 bytes and end in
            // bytes not read yet.
            clean_ = end_ - d + 1;
        }
        if (clean_ > begin_) return static_cast<std::ptrdiff_t>(clean_ - begin_);
        switch (fill()) {
            case Fill::Some: break;
            case Fill::Eof:
                fail(state_ == State::Preamble ? "the body holds no boundary delimiter"
                                               : "the body ended inside a part");
                return -1;
            case Fill::Error: return -1;
            case Fill::Pending: return pending;
        }
    }
}

std::ptrdiff_t Reader::read(char* out, std::size_t size) {
    if (state_ == State::Failed) return -1;
    if (state_ != State::Data || size == 0) return 0;
    const std::ptrdiff_t n = available();
    if (n < 0) return n;
    if (n == 0) {
        begin_ = found_ + delimiter_.size();
        found_ = npos;
        clean_ = begin_;
        state_ = State::AfterDelimiter;
        return 0;
    }
    const std::size_t take = std::min(static_cast<std::size_t>(n), size);
    std::memcpy(out, buffer_.get() + begin_, take);
    begin_ += take;
    return static_cast<std::ptrdiff_t>(take);
}

Reader::Step Reader::skip_rest() {
    for (;;) {
        const std::ptrdiff_t n = available();
        if (n == pending) return Step::Pending;
        if (n < 0) return Step::Failed;
        if (n == 0) {
            begin_ = found_ + delimiter_.size();
            found_ = npos;
            clean_ = begin_;
            state_ = State::AfterDelimiter;
            return Step::Done;
        }
        begin_ += static_cast<std::size_t>(n);
    }
}

Reader::Step Reader::buffer_header_block() {
    static constexpr std::string_view kBlockEnd = "\r\n\r\n";
    for (;;) {
        const char* base = buffer_.get();
        // Back three bytes: the end may straddle what was searched and what is new.
        const std::size_t from = header_scanned_ >= 3 ? header_scanned_ - 3 : 0;
        const char* hit = std::search(base + begin_ + from, base + end_, kBlockEnd.begin(), kBlockEnd.end());
        header_scanned_ = end_ - begin_;
        if (hit != base + end_ || header_scanned_ >= max_header_block_bytes) break;
        switch (fill()) {
            case Fill::Some: continue;
            case Fill::Eof: break;
            case Fill::Error: header_scanned_ = 0; return Step::Failed;
            case Fill::Pending: return Step::Pending;
        }
        break;
    }
    header_scanned_ = 0;
    return Step::Done;
}

bool Reader::read_header_line(std::string& line, std::size_t& at) {
    const char* base = buffer_.get();
    const char* from = base + begin_ + at;
    const char* crlf = std::search(from, base + end_, kCrlf.begin(), kCrlf.end());
    if (crlf == base + end_) {
        const auto left = static_cast<std::size_t>(base + end_ - from);
        if (left > max_header_line + 1) {
            fail("a part header line is too long");
        } else if (eof_) {
            fail("the body ended inside part headers");
        } else {
            fail("the part headers are too long");
        }
        return false;
    }
    const auto length = static_cast<std::size_t>(crlf - from);
    if (length > max_header_line) {
        fail("a part header line is too long");
        return false;
    }
    line.assign(from, length);
    at += length + 2;
    return true;
}

bool Reader::read_headers(std::size_t& at) {
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (;;) {
        std::string line;
        if (!read_header_line(line, at)) return false;
        if (line.empty()) break;
        total += line.size() + 2;
        if (total > max_header_block) {
            fail("the part headers are too long");
            return false;
        }
        if (!valid_header_text(line)) {
            fail("a part header holds a control character");
            return false;
        }
        if (is_ows(line.front())) {
            // An obsolete folded line continues the header before it.
            if (lines.empty()) {
                fail("the part headers begin with a continuation line");
                return false;
            }
            if (lines.back().size() + line.size() > max_header_line) {
                fail("a part header line is too long");
                return false;
            }
            lines.back() += line;
            continue;
        }
        if (lines.size() == max_header_count) {
            fail("a part has too many headers");
            return false;
        }
        lines.push_back(std::move(line));
    }

    bool have_disposition = false;
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_tchar)) {
            fail("a part header is malformed");
            return false;
        }
        if (have_disposition || !iequals(std::string_view(line).substr(0, colon), "content-disposition")) continue;
        have_disposition = true;
        auto disposition = parse_content_disposition(std::string_view(line).substr(colon + 1));
        if (!disposition) {
            fail("a part has a malformed Content-Disposition header");
            return false;
        }
        if (disposition->type == "form-data") {
            part_.name = std::move(disposition->name);
            part_.filename = std::move(disposition->filename);
        }
    }
    return true;
}

Next Reader::next_part() {
    part_ = {};
    switch (state_) {
        case State::Failed: return Next::Error;
        case State::Done: return Next::End;
        case State::Preamble:
        case State::Data:
            switch (skip_rest()) {
                case Step::Done: break;
                case Step::Failed: return Next::Error;
                case Step::Pending: return Next::Pending;
            }
            break;
        case State::AfterDelimiter: break;
    }

    while (end_ - begin_ < 2) {
        switch (fill()) {
            case Fill::Some: break;
            case Fill::Eof: return fail("the body ended after a boundary");
            case Fill::Error: return Next::Error;
            case Fill::Pending: return Next::Pending;
        }
    }
    if (buffer_[begin_] == '-' && buffer_[begin_ + 1] == '-') {
        begin_ += 2;
        state_ = State::Done;
        return Next::End;
    }
    switch (buffer_header_block()) {
        case Step::Done: break;
        case Step::Failed: return Next::Error;
        case Step::Pending: return Next::Pending;
    }
    std::size_t at = 0;
    std::string padding;
    if (!read_header_line(padding, at)) return Next::Error;
    if (padding.size() > max_transport_padding || !std::all_of(padding.begin(), padding.end(), is_ows))
        return fail("a boundary is followed by other text on its line");
    if (!read_headers(at)) return Next::Error;
    begin_ += at;
    state_ = State::Data;
    clean_ = begin_;
    found_ = npos;
    return Next::Part;
}

}  // namespace harkwell::multipart
