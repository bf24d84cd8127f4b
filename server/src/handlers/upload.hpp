// What the three upload routes share: the form fields, the boolean rule, the
// temporary upload file, the JSON error body and its statuses.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <span>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "disk_io.hpp"
#include "http/http_types.hpp"
#include "http/multipart.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "tempfile.hpp"

namespace harkwell {

class TranscriberError;
class DiarizerError;

// The uploaded "file" field, already on disk: it is written to its temporary
// file while it arrives, so an upload of any size costs bounded memory.
struct UploadFile {
    std::string client_name;  // the part's filename, or "audio.wav" when it has none
    // Open until after the file is removed, so that the removal on the
    // serving loop takes only the name and the data is freed as this closes
    // on the disk threads.
    DiskHandle held;
    TempFile file;           // removed when the UploadFile goes
    std::uint64_t size = 0;  // bytes of content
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
// failures are the client's (400), a missing or unloadable model and a run
// the server has no room for are 503, inference and I/O failures are 500.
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

// The field loop: parts in arrival order, names compared byte for byte with
// the fields the route reads, unknown ones dropped unread, the last "file"
// winning, its content written to its temporary file as it arrives. A
// malformed or cut-short body ends the loop quietly with what was collected;
// only a failure on the "file" field itself is an answer: 400 when the part
// cannot be read, 500 when its file cannot be created or written (a later
// file that can be saved wins over it).
//
// The loop never waits: step() goes as far as the body has come and says
// whether the form is complete, so that a slow client holds no thread. With
// a loop, the file is written on the disk threads (disk_io.hpp) while the
// body goes on arriving, and step() also stops while every chunk of the
// upload is on its way to the disk or the last of them is; without one
// (a blocking source), each chunk is written at once.
class UploadFormReader {
public:
    UploadFormReader(multipart::Source& body, std::string_view boundary, std::span<const std::string_view> names,
                     std::optional<boost::asio::any_io_executor> loop = std::nullopt);
    ~UploadFormReader();
    UploadFormReader(const UploadFormReader&) = delete;
    UploadFormReader& operator=(const UploadFormReader&) = delete;

    // True once the form is complete; false when the body has nothing more
    // yet (call again when it has).
    bool step();
    // After a false step(): whether it stopped for the disk rather than the
    // body; then wait with disk_progress(), not for the body.
    bool waiting_for_disk() const noexcept;
    // After a false step(): whether it stopped after taking its share of the
    // body with more of it there; then let the loop's other work run first.
    bool yielded() const noexcept { return yielded_; }
    // Completes once a write of the upload has ended.
    boost::asio::awaitable<void> disk_progress();
    // The form, or the answer that ends the request; once step() is true.
    std::expected<UploadForm, Response> take();

private:
    enum class State { NextPart, SavingFile, ClosingFile, SkippingPart, ReadingBool, Finished };
    struct Saving;

    void start_part();
    // Each gives false when the body (or, closing, the disk) has nothing
    // more yet.
    bool save_file();
    bool close_file();
    // Hands what the chunk holds to the disk; false when an earlier write
    // failed: the failure is kept and the rest of the part skipped.
    bool flush_saved();
    bool skip_part();
    bool read_bool();
    void finish(std::optional<Response> answer = std::nullopt);

    multipart::Reader reader_;
    std::span<const std::string_view> names_;
    std::optional<boost::asio::any_io_executor> loop_;
    State state_ = State::NextPart;
    UploadForm form_;
    // The answer for a file that could not be saved; it stands only when no
    // later file replaces it, since the last file is the one that counts.
    std::optional<Response> unsaved_;
    std::optional<Response> answer_;
    std::unique_ptr<Saving> saving_;
    bool* bool_value_ = nullptr;
    std::string bool_text_;
    bool bool_truncated_ = false;
    std::size_t step_bytes_ = 0;
    bool yielded_ = false;
    bool disk_blocked_ = false;
};

// The engine call of an upload route (`call`, giving an expected result):
// on the blocking pool once a job slot is granted, inside the request's span
// (`context`), an abnormal end made the engine's own failure by `abnormal`
// from the pool's description. Nothing when `disconnected` (the client gone,
// BodyReader::disconnected) is requested before a slot was granted. (Name the
// lambdas first, as for run_blocking.)
template <class Call, class Abnormal>
boost::asio::awaitable<std::optional<std::invoke_result_t<Call&>>> run_engine_call(std::stop_token disconnected,
                                                                                std::string context, Call call,
                                                                                Abnormal abnormal) {
    using Result = std::invoke_result_t<Call&>;
    auto job = [call = std::move(call), context = std::move(context)]() mutable {
        logging::SpanGuard span(context);
        return call();
    };
    auto running = run_admitted(std::move(job), 1, std::move(disconnected));
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::nullopt;
    if (!*outcome) co_return Result(std::unexpected(abnormal(std::move(outcome->error()))));
    co_return std::move(**outcome);
}

// The answer for an engine error: its status, its display text as the
// message; the failure is logged under the route's target as `what` ("...
// failed: {}") in the request's span.
template <class Error>
Response engine_failure(std::string_view target, std::string_view what, const std::string& context,
                        const Error& error) {
    const std::string text = error.display();
    {
        logging::SpanGuard span(context);
        logging::error(target, std::string(what) + text);
    }
    const EngineStatus status = engine_error_status(error);
    return error_response(status.status, status.error, text);
}

// The answer once the client has closed its connection (before its job
// started, or while it ran): nothing is sent, and one line at INFO under the
// route's target, in the request's span, tells of it.
Response client_gone(std::string_view target, const std::string& context);

// The field loop over a source that never has nothing (a whole body in
// memory, a blocking reader).
std::expected<UploadForm, Response> read_upload_form(multipart::Source& body, std::string_view boundary,
                                                     std::span<const std::string_view> names);
// The field loop over the request body as it arrives, waiting for it without
// holding the thread.
boost::asio::awaitable<std::expected<UploadForm, Response>> read_upload_form(BodyReader& body,
                                                                            std::string_view boundary,
                                                                            std::span<const std::string_view> names);

}  // namespace harkwell
