#include "handlers/transcribe.hpp"

#include <array>

#include <fmt/format.h>

#include "handlers/upload.hpp"
#include "http/router.hpp"
#include "logging.hpp"
#include "text.hpp"
#include "transcriber/engine.hpp"

namespace harkwell {

boost::asio::awaitable<Response> transcribe_handler(const Request& request, BodyReader& body, const AppState& state) {
    const auto boundary = upload_boundary(request);
    if (!boundary) co_return invalid_boundary_response();
    static constexpr std::array<std::string_view, 3> fields = {"file", "persist_model", "word_timestamps"};
    auto reading = read_upload_form(body, *boundary, fields);
    auto form = co_await std::move(reading);
    if (!form) co_return std::move(form.error());
    if (!form->file) co_return no_file_response();
    const UploadFile& upload = *form->file;

    const std::string context = request_span_context(request);
    // Requested when the client goes away from here on; it keeps a job
    // that has not started from starting.
    const std::stop_token disconnected = body.disconnected();
    {
        logging::SpanGuard span(context);
        logging::info(kTranscribeTarget, fmt::format("Transcribing file: {} ({} bytes, persist_model={})",
                                                     utf8_lossy(upload.client_name), upload.size, form->persist_model));
    }
    auto call = [engine = state.transcriber, path = upload.file.path(), words = form->word_timestamps,
                 persist = form->persist_model,
                 disconnected] { return engine->transcribe_file(path, words, persist, disconnected); };
    auto abnormal = [](std::string description) { return TranscriberError::transcription_error(std::move(description)); };
    auto running = run_engine_call(disconnected, context, std::move(call), std::move(abnormal));
    auto result = co_await std::move(running);
    // Whatever the engine made of it, nobody is there for the answer.
    if (!result || disconnected.stop_requested()) co_return client_gone(kTranscribeTarget, context);
    if (!*result) co_return engine_failure(kTranscribeTarget, "Transcription failed: ", context, result->error());
    co_return Response::json(200,
                             to_json(**result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // The upload's file goes with the form, after the answer is built.
}

}  // namespace harkwell
