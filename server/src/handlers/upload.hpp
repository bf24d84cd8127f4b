// What the three upload routes share: the form fields, the boolean rule, the
// temporary upload file, the JSON error body and its statuses.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.hpp"
#include "http/multipart.hpp"
#include "tempfile.hpp"

namespace harkwell {

class TranscriberError;
class DiarizerError;

// The uploaded "file" field, already on disk: it is written to its temporary
// file while it arrives, so an upload of any size costs bounded memory.
struct UploadFile {
    std::string client_name;  // the part's filename, or "audio.wav" when it has none
    TempFile file;            // removed when the UploadFile goes
    std::uint64_t size = 0;   // bytes of content
};

// The values one request collects from its fields.
struct UploadForm {
    std::optional<UploadFile> file;
    bool persist_model = false;
    bool word_timestamps = false;
    bool force_sequential = false;
};

// The JSON body of every error answer of the upload routes.
struct ErrorResponse {
    std::string error;    // the status's reason phrase
    std::string message;  // what went wrong
};

// {"error":...,"message":...}, compact, in that order.
std::string to_json(const ErrorResponse& body);

Response error_response(std::uint16_t status, std::string_view error, std::string_view message);

// The status of an engine error and its reason phrase: ffmpeg and audio
// failures are the client's (400), a missing or unloadable model is 503,
// inference and I/O failures are 500.
struct EngineStatus {
    std::uint16_t status;
    std::string_view error;
};
EngineStatus engine_error_status(const TranscriberError& error);
EngineStatus engine_error_status(const DiarizerError& error);

// The 400 for a form without a "file" field.
Response no_file_response();

// The plain-text 400 for a body that is not multipart/form-data with a
// boundary; the route does nothing else.
Response invalid_boundary_response();

// The boundary of the request's multipart/form-data body, when it has one.
std::optional<std::string> upload_boundary(const Request& request);

// False without text; otherwise true exactly when the text, lower-cased by
// full Unicode case mapping, is "1", "on", "yes" or "true". No trimming.
bool parse_form_bool(std::optional<std::string_view> text);

// The temporary file's suffix for a client file name: "." and the extension
// of its last path component, or ".wav" when that has none.
std::string upload_suffix(std::string_view client_name);

// Creates the temporary upload file and writes the current part's content
// into it as it arrives. Errors are the answers: 400 when the part cannot be
// read, 500 when the file cannot be created or written; the file is gone then.
std::expected<UploadFile, Response> save_upload(std::string client_name, multipart::Reader& content);

// The field loop: parts in arrival order, names compared byte for byte with
// `names` (the fields the route reads), unknown ones dropped unread, the last
// "file" winning. A malformed or cut-short body ends the loop quietly with
// what was collected; only a failure on the "file" field itself is an answer
// (from save_upload).
std::expected<UploadForm, Response> read_upload_form(multipart::Source& body, std::string_view boundary,
                                                     std::span<const std::string_view> names);
std::expected<UploadForm, Response> read_upload_form(BodyReader& body, std::string_view boundary,
                                                     std::span<const std::string_view> names);

}  // namespace harkwell
