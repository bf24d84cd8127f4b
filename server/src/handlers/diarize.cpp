#include "handlers/diarize.hpp"

#include <array>

#include <fmt/format.h>

#include "diarizer/engine.hpp"
#include "handlers/upload.hpp"
#include "http/router.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace harkwell {

boost::asio::awaitable<Response> diarize_handler(const Request& request, BodyReader& body, const AppState& state) {
    const auto boundary = upload_boundary(request);
    if (!boundary) co_return invalid_boundary_response();
    static constexpr std::array<std::string_view, 2> fields = {"file", "persist_model"};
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
        logging::info(kDiarizeTarget, fmt::format("Diarizing file: {} ({} bytes, persist_model={})",
                                                  utf8_lossy(upload.client_name), upload.size, form->persist_model));
    }
    auto call = [engine = state.diarizer, path = upload.file.path(), persist = form->persist_model, disconnected] {
        return engine->diarize(path, persist, disconnected);
    };
    auto abnormal = [](std::string description) { return DiarizerError::diarization_error(std::move(description)); };
    auto running = run_engine_call(disconnected, context, std::move(call), std::move(abnormal));
    auto result = co_await std::move(running);
    // Whatever the engine made of it, nobody is there for the answer.
    if (!result || disconnected.stop_requested()) co_return client_gone(kDiarizeTarget, context);
    // The engine's own text for an inference failure already starts with
    // "Diarization failed: ", so the log line carries it twice.
    if (!*result) co_return engine_failure(kDiarizeTarget, "Diarization failed: ", context, result->error());
    co_return Response::json(200,
                             to_json(**result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace harkwell
