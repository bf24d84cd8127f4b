#include "handlers/upload.hpp"

#include <fcntl.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "diarizer/engine.hpp"
#include "transcriber/engine.hpp"

namespace harkwell {
namespace {

// Lower-casing maps each code point to one or more code points, so a text
// that lower-cases to one of the four true words ("true" is the longest) has
// at most 4 code points, 16 bytes. Longer content is false and is not kept.
constexpr std::size_t max_bool_field = 64;

// Longest file name the usual file systems accept (NAME_MAX); a temporary
// name is ".tmp", six random characters and the suffix.
constexpr std::size_t max_temp_name = 255;
constexpr std::size_t temp_name_prefix = 4 + 6;

// Chunk moved from the body to the temporary file per write.
constexpr std::size_t copy_chunk = 64 * 1024;

std::string io_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool valid_utf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
    return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR;
}

Response read_failure() {
    return error_response(400, "Bad Request", "Failed to read file: " + std::string(multipart::error_text));
}

// Reads a field's content up to `limit` bytes and drops the rest; nothing when
// the part cannot be read.
std::optional<std::string> read_small_field(multipart::Reader& reader, std::size_t limit, bool& truncated) {
    std::string text;
    std::array<char, 4096> chunk{};
    truncated = false;
    for (;;) {
        const std::ptrdiff_t n = reader.read(chunk.data(), chunk.size());
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        const auto got = static_cast<std::size_t>(n);
        if (text.size() + got > limit) truncated = true;
        if (!truncated) text.append(chunk.data(), got);
    }
}

// Reads the rest of the current part and drops it; false when the part
// cannot be read.
bool drain_part(multipart::Reader& reader) {
    std::array<char, 4096> chunk{};
    for (;;) {
        const std::ptrdiff_t n = reader.read(chunk.data(), chunk.size());
        if (n < 0) return false;
        if (n == 0) return true;
    }
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class BodySource final : public multipart::Source {
public:
    explicit BodySource(BodyReader& body) : body_(body) {}
    std::ptrdiff_t read(char* out, std::size_t size) override {
        auto got = body_.read(std::span<char>(out, size));
        if (!got) return -1;
        return static_cast<std::ptrdiff_t>(*got);
    }

private:
    BodyReader& body_;
};

}  // namespace

std::string to_json(const ErrorResponse& body) {
    nlohmann::ordered_json json;
    json["error"] = body.error;
    json["message"] = body.message;
    // Messages can carry bytes from outside (ffmpeg's output, file names);
    // invalid UTF-8 is replaced rather than failing the answer.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response error_response(std::uint16_t status, std::string_view error, std::string_view message) {
    return Response::json(status, to_json(ErrorResponse{std::string(error), std::string(message)}));
}

namespace {

constexpr EngineStatus kBadRequest{400, "Bad Request"};
constexpr EngineStatus kUnavailable{503, "Service Unavailable"};
constexpr EngineStatus kInternal{500, "Internal Server Error"};

}  // namespace

EngineStatus engine_error_status(const TranscriberError& error) {
    switch (error.kind()) {
        case TranscriberError::Kind::FFmpegError:
        case TranscriberError::Kind::AudioLoadError: return kBadRequest;
        case TranscriberError::Kind::ModelNotFound:
        case TranscriberError::Kind::ModelLoadError: return kUnavailable;
        case TranscriberError::Kind::TranscriptionError:
        case TranscriberError::Kind::IoError: return kInternal;
    }
    return kInternal;
}

EngineStatus engine_error_status(const DiarizerError& error) {
    switch (error.kind()) {
        case DiarizerError::Kind::FFmpegError:
        case DiarizerError::Kind::AudioLoadError: return kBadRequest;
        case DiarizerError::Kind::ModelNotFound:
        case DiarizerError::Kind::ModelLoadError: return kUnavailable;
        case DiarizerError::Kind::DiarizationError:
        case DiarizerError::Kind::IoError: return kInternal;
    }
    return kInternal;
}

Response no_file_response() { return error_response(400, "Bad Request", "No file provided"); }

Response invalid_boundary_response() {
    return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
}

std::optional<std::string> upload_boundary(const Request& request) {
    // The first Content-Type header counts, as for every other header.
    for (const auto& [name, value] : request.headers) {
        if (name.size() != 12) continue;
        const bool match = std::equal(name.begin(), name.end(), "content-type", [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
        if (match) return multipart::boundary_from_content_type(value);
    }
    return std::nullopt;
}

bool parse_form_bool(std::optional<std::string_view> text) {
    if (!text) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: full case mapping without language rules (no Turkish
    // dotless i), the same on every machine.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) return false;
    const auto length = static_cast<std::int32_t>(text->size());
    std::vector<char> lowered(static_cast<std::size_t>(length) * 3 + 1);
    std::int32_t out_length = ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                                   text->data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        lowered.resize(static_cast<std::size_t>(out_length) + 1);
        out_length = ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                          text->data(), length, &status);
    }
    if (U_FAILURE(status)) return false;
    const std::string_view result(lowered.data(), static_cast<std::size_t>(out_length));
    return result == "1" || result == "on" || result == "yes" || result == "true";
}

std::string upload_suffix(std::string_view client_name) {
    const std::size_t slash = client_name.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? client_name : client_name.substr(slash + 1);
    if (component == "..") return ".wav";
    const std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return ".wav";
    std::string suffix(component.substr(dot));
    return suffix;
}

std::expected<UploadFile, Response> save_upload(std::string client_name, multipart::Reader& content) {
    const std::string suffix = upload_suffix(client_name);
    // A suffix the file system cannot hold is the client's fault, not ours.
    if (temp_name_prefix + suffix.size() > max_temp_name)
        return std::unexpected(error_response(400, "Bad Request", "File name extension too long"));

    auto created = TempFile::create(suffix);
    if (!created)
        return std::unexpected(
            error_response(500, "Internal Server Error", "Failed to create temp file: " + created.error().message()));
    UploadFile upload{std::move(client_name), std::move(*created), 0};

    const int fd = ::open(upload.file.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(error_response(500, "Internal Server Error", "Failed to write temp file: " + io_text(errno)));
    // The body arrives in pieces as small as a network read; they are
    // gathered into whole chunks so the file sees few, large writes.
    std::vector<char> chunk(copy_chunk);
    std::size_t filled = 0;
    for (bool ended = false; !ended;) {
        const std::ptrdiff_t n = content.read(chunk.data() + filled, chunk.size() - filled);
        if (n < 0) {
            ::close(fd);
            return std::unexpected(read_failure());
        }
        ended = n == 0;
        filled += static_cast<std::size_t>(n);
        if (filled < chunk.size() && !ended) continue;
        if (!write_all(fd, chunk.data(), filled)) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error_response(500, "Internal Server Error", "Failed to write temp file: " + io_text(error)));
        }
        upload.size += filled;
        filled = 0;
    }
    if (::close(fd) != 0)
        return std::unexpected(error_response(500, "Internal Server Error", "Failed to write temp file: " + io_text(errno)));
    return upload;
}

std::expected<UploadForm, Response> read_upload_form(multipart::Source& body, std::string_view boundary,
                                                     std::span<const std::string_view> names) {
    multipart::Reader reader(body, boundary);
    UploadForm form;
    // The answer for a file that could not be saved; it stands only when no
    // later file replaces it, since the last file is the one that counts.
    std::optional<Response> unsaved;
    while (reader.next_part() == multipart::Next::Part) {
        const multipart::PartHeaders& part = reader.part();
        if (!part.name) continue;
        const std::string& name = *part.name;
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;

        if (name == "file") {
            // A later file replaces this one whatever becomes of it, so the
            // earlier file goes before the new one takes disk space.
            form.file.reset();
            auto saved = save_upload(part.filename.value_or("audio.wav"), reader);
            if (saved) {
                form.file = std::move(*saved);
                unsaved.reset();
                continue;
            }
            // An unreadable field ends the request at once; otherwise the
            // rest of the field is read past, as a read would have taken it.
            if (!drain_part(reader)) return std::unexpected(read_failure());
            unsaved = std::move(saved.error());
            continue;
        }

        bool* value = name == "persist_model"     ? &form.persist_model
                      : name == "word_timestamps"  ? &form.word_timestamps
                      : name == "force_sequential" ? &form.force_sequential
                                                   : nullptr;
        if (!value) continue;
        bool truncated = false;
        auto content = read_small_field(reader, max_bool_field, truncated);
        if (!content) continue;  // unreadable: the value keeps what it had
        if (truncated || !valid_utf8(*content))
            *value = false;
        else
            *value = parse_form_bool(*content);
    }
    if (unsaved) return std::unexpected(std::move(*unsaved));
    return form;
}

std::expected<UploadForm, Response> read_upload_form(BodyReader& body, std::string_view boundary,
                                                     std::span<const std::string_view> names) {
    BodySource source(body);
    return read_upload_form(source, boundary, names);
}

}  // namespace harkwell
