#include "wrenlet/vocab.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "utf8.hpp"

namespace wrenlet {
namespace {

constexpr std::size_t kReadBuffer = 8192;

// Ids above this would make the table (one text per id up to the largest)
// exhaust memory; no real vocabulary comes near it.
constexpr std::uint64_t kMaxTokenId = (std::uint64_t{1} << 24) - 1;

std::string os_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

class FileReader {
public:
    explicit FileReader(int fd) noexcept : fd_(fd) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { ::close(fd_); }

    // Next line without its line feed (and a carriage return right before it);
    // nothing at the end of the file. A carriage return ending a last line
    // that has no line feed stays: only a CR-LF pair is a line end. Errors
    // carry the read failure's text.
    std::expected<std::optional<std::string>, std::string> next_line() {
        std::string line;
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                if (eof_) break;
                ssize_t got;
                do got = ::read(fd_, buffer_, sizeof buffer_);
                while (got < 0 && errno == EINTR);
                if (got < 0) return std::unexpected(os_error_text(errno));
                if (got == 0) {
                    eof_ = true;
                    break;
                }
                pos_ = 0;
                len_ = static_cast<std::size_t>(got);
            }
            any = true;
            const std::string_view rest(buffer_ + pos_, len_ - pos_);
            const std::size_t lf = rest.find('\n');
            if (lf == std::string_view::npos) {
                line.append(rest);
                pos_ = len_;
                continue;
            }
            line.append(rest.substr(0, lf));
            pos_ += lf + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!any) return std::optional<std::string>{};
        return line;
    }

private:
    int fd_;
    char buffer_[kReadBuffer];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

// An unsigned decimal: one optional "+", then ASCII digits only.
std::expected<std::uint64_t, std::string_view> parse_id(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc::result_out_of_range)
        return std::unexpected("number too large to fit in target type");
    return value;
}

}  // namespace

Result<Vocabulary> load_vocabulary(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(ErrorKind::Config, fmt::format("Failed to open vocab file: {}", os_error_text(errno)));
    FileReader reader(fd);

    Vocabulary vocab;
    for (;;) {
        auto line = reader.next_line();
        if (!line) return fail(ErrorKind::Config, fmt::format("Failed to read vocab file: {}", line.error()));
        if (!*line) break;
        const std::string_view text = **line;
        if (!utf8::valid(text))
            return fail(ErrorKind::Config, "Failed to read vocab file: stream did not contain valid UTF-8");

        // Exactly one space: a token text (possibly empty) and an id.
        const std::size_t space = text.find(' ');
        if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos) continue;
        const std::string_view token = text.substr(0, space);
        auto id = parse_id(text.substr(space + 1));
        if (!id) return fail(ErrorKind::Config, fmt::format("Invalid token ID in vocab: {}", id.error()));
        if (*id > kMaxTokenId)
            return fail(ErrorKind::Config,
                        fmt::format("Invalid token ID in vocab: {} is above the largest supported id {}", *id,
                                    kMaxTokenId));
        if (*id >= vocab.tokens.size()) vocab.tokens.resize(*id + 1);
        vocab.tokens[*id].assign(token);
    }
    return vocab;
}

}  // namespace wrenlet
