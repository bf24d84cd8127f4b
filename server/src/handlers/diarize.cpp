#include "handlers/diarize.hpp"

#include <array>

#include <fmt/format.h>

#include "diarizer/engine.hpp"
#include "handlers/upload.hpp"
#include "logging.hpp"
#include "text.hpp"

namespace harkwell {

Response diarize_handler(const Request& request, BodyReader& body, const AppState& state) {
    const auto boundary = upload_boundary(request);
    if (!boundary) return invalid_boundary_response();
    static constexpr std::array<std::string_view, 2> fields = {"file", "persist_model"};
    auto form = read_upload_form(body, *boundary, fields);
    if (!form) return std::move(form.error());
    if (!form->file) return no_file_response();
    const UploadFile& upload = *form->file;

    logging::info(kDiarizeTarget, fmt::format("Diarizing file: {} ({} bytes, persist_model={})",
                                              utf8_lossy(upload.client_name), upload.size, form->persist_model));
    auto result = state.diarizer->diarize(upload.file.path(), form->persist_model, request.client_gone);
    if (!result) {
        // The engine's own text for an inference failure already starts with
        // "Diarization failed: ", so the log line carries it twice.
        const std::string text = result.error().display();
        logging::error(kDiarizeTarget, fmt::format("Diarization failed: {}", text));
        const EngineStatus status = engine_error_status(result.error());
        return error_response(status.status, status.error, text);
    }
    return Response::json(200, to_json(*result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace harkwell
