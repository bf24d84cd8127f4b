// Streaming reader of multipart/form-data bodies (RFC 7578 over the RFC 2046
// framing).
//
// The reader pulls the body from a Source through one fixed buffer and hands
// each part's data on as it arrives, so a part of any size costs the buffer
// and nothing more. Part headers are the only thing it keeps, and they are
// bounded by the limits below.
//
// A source may be non-blocking: when it has nothing yet it says so, the
// reader passes that on (Next::Pending, `pending`) with its state intact,
// and the caller repeats the same call once the source has more.
//
// This file depends on the standard library only: the fuzz target compiles it
// with a compiler whose library support differs from the server's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::multipart {

// A boundary is 1 to 70 characters (RFC 2046).
inline constexpr std::size_t max_boundary_length = 70;
// One header line of a part, continuation lines included.
inline constexpr std::size_t max_header_line = 8 * 1024;
// All header lines of one part together.
inline constexpr std::size_t max_header_block = 16 * 1024;
inline constexpr std::size_t max_header_count = 32;
// Spaces and tabs allowed between a boundary and the end of its line.
inline constexpr std::size_t max_transport_padding = 256;
// The most a header block after a delimiter can take before one of the
// limits above must have been broken: a padding line, the header lines and
// the one line that goes past max_header_block.
inline constexpr std::size_t max_header_block_bytes = max_header_line + 2 + max_header_block + max_header_line + 4;
// The read buffer; it must hold a whole header block and a delimiter. Each
// fill asks the source for what room there is: a large buffer takes a fast
// upload off the socket in few reads, and a connection that stalls keeps
// only the pages its bytes touched.
inline constexpr std::size_t buffer_size = 1024 * 1024;
static_assert(buffer_size > max_header_block_bytes + max_boundary_length + 8);

// The one text the reader gives for every failure; Reader::detail() says more.
inline constexpr std::string_view error_text = "Error parsing `multipart/form-data` request";

// What Source::read and Reader::read give when no bytes have arrived yet.
inline constexpr std::ptrdiff_t pending = -2;

// Where the body comes from.
class Source {
public:
    virtual ~Source() = default;
    // Fills up to `size` bytes at `out`; returns the count, 0 at the end of the
    // body, `pending` when a non-blocking source has nothing yet, or -1 when
    // the body cannot be read.
    virtual std::ptrdiff_t read(char* out, std::size_t size) = 0;
};

// The boundary parameter of a Content-Type value whose media type is
// multipart/form-data (names compared without regard to ASCII case, the value
// a token or a quoted string); nothing when the type differs or the boundary
// is missing, empty, longer than max_boundary_length, or holds a CR or LF.
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

// The parts of a Content-Disposition value the form reader needs.
struct Disposition {
    std::string type;                     // lower-cased, e.g. "form-data"
    std::optional<std::string> name;      // parameter "name"
    std::optional<std::string> filename;  // parameter "filename"
};

// Parses `type *( ";" name "=" ( token / quoted-string ) )`. Parameter names
// are compared without regard to ASCII case, values are kept byte for byte
// with quoted-string escapes removed; the first of repeated parameters holds.
// Nothing when the value is malformed (an unterminated quote, a parameter
// without "=", ...).
std::optional<Disposition> parse_content_disposition(std::string_view value);

// Headers of one part.
struct PartHeaders {
    // From a Content-Disposition of type form-data: its name and filename.
    // A part without such a header has neither.
    std::optional<std::string> name;
    std::optional<std::string> filename;
};

enum class Next { Part, End, Error, Pending };

class Reader {
public:
    Reader(Source& source, std::string_view boundary);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Moves to the next part, skipping whatever is left of the current one (or
    // the preamble before the first). Part: its headers are in part(). End: the
    // close delimiter was read; the epilogue after it is left unread. Error:
    // the body is malformed, ended early or could not be read; every later
    // call gives Error too. Pending: the source has nothing yet; call again.
    Next next_part();

    const PartHeaders& part() const noexcept { return part_; }

    // Reads data of the current part: up to `size` bytes, 0 at its end (and
    // when there is no current part), `pending` when the source has nothing
    // yet, -1 on a failure, which is as final as in next_part().
    std::ptrdiff_t read(char* out, std::size_t size);

    // What went wrong, for logs and tests; the client sees error_text.
    const std::string& detail() const noexcept { return detail_; }

private:
    enum class State { Preamble, Data, AfterDelimiter, Done, Failed };
    enum class Fill { Some, Eof, Error, Pending };
    enum class Step { Done, Failed, Pending };

    Fill fill();
    // The first whole delimiter in [from, to), or null.
    const char* find_delimiter(const char* from, const char* to) const;
    // Bytes at the front of the buffer that certainly belong to the current
    // part (or preamble), refilling as needed; 0 when the delimiter is next,
    // `pending`, or -1 on a failure.
    std::ptrdiff_t available();
    Step skip_rest();
    // Waits (refilling) until the buffer holds the whole header block after
    // a delimiter, or enough to tell that it is malformed, or the body ended.
    Step buffer_header_block();
    // Header lines are parsed from the buffer at `at` bytes past begin_, and
    // begin_ moves only once the whole block is taken, so a block that is
    // still arriving is parsed from its start next time.
    bool read_header_line(std::string& line, std::size_t& at);
    bool read_headers(std::size_t& at);
    Next fail(std::string detail);

    Source& source_;
    std::string delimiter_;  // CRLF "--" boundary
    // Left uninitialised: a connection that stalls after a few bytes keeps
    // only the pages those bytes touched.
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    // No delimiter starts in [begin_, clean_); a found one starts at found_.
    std::size_t clean_ = 0;
    std::size_t found_ = npos;
    // Bytes past begin_ already searched for the end of a header block.
    std::size_t header_scanned_ = 0;
    bool eof_ = false;
    State state_ = State::Preamble;
    PartHeaders part_;
    std::string detail_;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

}  // namespace harkwell::multipart
