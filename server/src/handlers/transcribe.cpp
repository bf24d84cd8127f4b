#include "handlers/transcribe.hpp"

#include <array>

#include <fmt/format.h>

#include "handlers/upload.hpp"
#include "logging.hpp"
#include "text.hpp"
#include "transcriber/engine.hpp"

namespace harkwell {

Response transcribe_handler(const Request& request, BodyReader& body, const AppState& state) {
    const auto boundary = upload_boundary(request);
    if (!boundary) return invalid_boundary_response();
    static constexpr std::array<std::string_view, 3> fields = {"file", "persist_model", "word_timestamps"};
    auto form = read_upload_form(body, *boundary, fields);
    if (!form) return std::move(form.error());
    if (!form->file) return no_file_response();
    const UploadFile& upload = *form->file;

    logging::info(kTranscribeTarget, fmt::format("Transcribing file: {} ({} bytes, persist_model={})",
                                                 utf8_lossy(upload.client_name), upload.size, form->persist_model));
    auto result = state.transcriber->transcribe_file(upload.file.path(), form->word_timestamps, form->persist_model,
                                                     request.client_gone);
    if (!result) {
        const std::string text = result.error().display();
        logging::error(kTranscribeTarget, fmt::format("Transcription failed: {}", text));
        const EngineStatus status = engine_error_status(result.error());
        return error_response(status.status, status.error, text);
    }
    return Response::json(200, to_json(*result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // The upload's file goes with the form, after the answer is built.
}

}  // namespace harkwell
