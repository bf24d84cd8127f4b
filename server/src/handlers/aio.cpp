#include "handlers/aio.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "http/router.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace harkwell {
namespace {

using TranscriptionOutcome = TaskOutcome<std::expected<TranscriptionResult, TranscriberError>>;
using DiarizationOutcome = TaskOutcome<std::expected<DiarizationResult, DiarizerError>>;

AioError abnormal_transcription(const std::string& description) {
    return AioError::transcription(TranscriberError::transcription_error(description));
}

AioError abnormal_diarization(const std::string& description) {
    return AioError::diarization(DiarizerError::diarization_error(description));
}

std::expected<EngineResults, AioError> combine(TranscriptionOutcome transcription, DiarizationOutcome diarization) {
    if (!*transcription) return std::unexpected(AioError::transcription(std::move(transcription->error())));
    if (!*diarization) return std::unexpected(AioError::diarization(std::move(diarization->error())));
    return EngineResults{std::move(**transcription), std::move(**diarization)};
}

boost::asio::awaitable<std::expected<EngineResults, AioError>> run_sequential(TranscriptionJob transcribe,
                                                                              DiarizationJob diarize) {
    logging::info(kAioTarget, "Running transcription and diarization sequentially");
    auto transcribing = run_blocking(std::move(transcribe));
    TranscriptionOutcome transcription = co_await std::move(transcribing);
    if (!transcription) co_return std::unexpected(abnormal_transcription(transcription.error()));
    if (!*transcription) co_return std::unexpected(AioError::transcription(std::move(transcription->error())));
    auto diarizing = run_blocking(std::move(diarize));
    DiarizationOutcome diarization = co_await std::move(diarizing);
    if (!diarization) co_return std::unexpected(abnormal_diarization(diarization.error()));
    co_return combine(std::move(transcription), std::move(diarization));
}

boost::asio::awaitable<std::expected<EngineResults, AioError>> run_parallel(TranscriptionJob transcribe,
                                                                            DiarizationJob diarize) {
    using namespace boost::asio::experimental::awaitable_operators;
    logging::info(kAioTarget, "Running transcription and diarization in parallel");
    auto transcription_task = BlockingTask<TranscriptionOutcome::value_type>::spawn(std::move(transcribe));
    auto diarization_task = BlockingTask<DiarizationOutcome::value_type>::spawn(std::move(diarize));

    // Whichever ends first decides whether to wait for the other: an abnormal
    // end stops the wait (either task's is reported as the transcription's),
    // an engine error does not.
    auto either = transcription_task.wait() || diarization_task.wait();
    auto first = co_await std::move(either);
    std::optional<TranscriptionOutcome> transcription;
    std::optional<DiarizationOutcome> diarization;
    if (first.index() == 0) {
        transcription = std::move(std::get<0>(first));
        if (!*transcription) co_return std::unexpected(abnormal_transcription(transcription->error()));
        auto rest = diarization_task.wait();
        diarization = co_await std::move(rest);
        if (!*diarization) co_return std::unexpected(abnormal_transcription(diarization->error()));
    } else {
        diarization = std::move(std::get<1>(first));
        if (!*diarization) co_return std::unexpected(abnormal_transcription(diarization->error()));
        auto rest = transcription_task.wait();
        transcription = co_await std::move(rest);
        if (!*transcription) co_return std::unexpected(abnormal_transcription(transcription->error()));
    }
    co_return combine(std::move(*transcription), std::move(*diarization));
}

}  // namespace

std::string AioError::display() const {
    if (const auto* t = transcriber()) return fmt::format("Transcription error: {}", t->display());
    return fmt::format("Diarization error: {}", diarizer()->display());
}

EngineStatus AioError::status() const {
    if (const auto* t = transcriber()) return engine_error_status(*t);
    return engine_error_status(*diarizer());
}

nlohmann::ordered_json to_json(const AioResponse& response) {
    nlohmann::ordered_json json;
    json["full_text"] = response.full_text;
    auto& segments = json["segments"] = nlohmann::ordered_json::array();
    for (const auto& segment : response.segments) segments.push_back(to_json(segment));
    json["language"] = response.language;
    json["language_probability"] = response.language_probability;
    json["duration"] = response.duration;
    nlohmann::ordered_json diarization;
    diarization["total_time"] = response.runtime.diarization.total_time;
    diarization["unique_speakers"] = response.runtime.diarization.unique_speakers;
    nlohmann::ordered_json runtime;
    runtime["transcription"] = to_json(response.runtime.transcription);
    runtime["diarization"] = std::move(diarization);
    runtime["total_analysis_time"] = response.runtime.total_analysis_time;
    runtime["parallel_execution"] = response.runtime.parallel_execution;
    json["runtime"] = std::move(runtime);
    return json;
}

boost::asio::awaitable<std::expected<EngineResults, AioError>> run_engines(TranscriptionJob transcribe,
                                                                           DiarizationJob diarize, bool sequential) {
    // Every awaitable is named before it is awaited: GCC 12 destroys
    // temporaries of a co_await expression twice.
    if (sequential) {
        auto run = run_sequential(std::move(transcribe), std::move(diarize));
        co_return co_await std::move(run);
    }
    auto run = run_parallel(std::move(transcribe), std::move(diarize));
    co_return co_await std::move(run);
}

AioResponse build_aio_response(TranscriptionResult transcription, const DiarizationResult& diarization,
                               bool word_detail, double elapsed, bool parallel) {
    AioResponse response;
    const SpeakerNumbers numbers = number_speakers(diarization.segments);
    response.segments = merge_transcript(transcription.segments, diarization.segments, numbers, word_detail);
    response.full_text = std::move(transcription.full_text);
    response.language = std::move(transcription.language);
    response.language_probability = transcription.language_probability;
    response.duration = transcription.duration;
    response.runtime.transcription = std::move(transcription.runtime);
    response.runtime.diarization = {diarization.analysis_duration_seconds, diarization.unique_speakers};
    response.runtime.total_analysis_time = round_centi(elapsed);
    response.runtime.parallel_execution = parallel;
    return response;
}

boost::asio::awaitable<Response> aio_handler(const Request& request, BodyReader& body, const AppState& state) {
    const auto boundary = upload_boundary(request);
    if (!boundary) co_return invalid_boundary_response();
    static constexpr std::array<std::string_view, 4> fields = {"file", "persist_model", "word_timestamps",
                                                               "force_sequential"};
    auto reading = read_upload_form(body, *boundary, fields);
    auto form = co_await std::move(reading);
    if (!form) co_return std::move(form.error());
    if (!form->file) co_return no_file_response();

    // The engine tasks share the upload with the request: a task that runs on
    // after the request stopped waiting still finds its file.
    auto upload = std::make_shared<const UploadFile>(std::move(*form->file));
    form->file.reset();
    const bool persist_model = form->persist_model;
    bool force_sequential = form->force_sequential;

    const std::size_t threads = available_threads();
    if (threads < kParallelThreadThreshold && !force_sequential) {
        logging::info(kAioTarget, fmt::format("Only {} threads available (threshold {}), running sequentially", threads,
                                              kParallelThreadThreshold));
        force_sequential = true;
    }
    logging::info(kAioTarget,
                  fmt::format("All-in-one processing: {} ({} bytes, persist_model={}, force_sequential={})",
                              utf8_lossy(upload->client_name), upload->size, persist_model, force_sequential));

    // Requested when the client goes away from here on; it keeps the jobs
    // from starting when they have not yet.
    const std::stop_token disconnected = body.disconnected();
    // A parallel run takes a job slot per engine, both at once, so that it
    // never holds one while it waits for the other.
    auto admitting = job_slots().acquire(force_sequential ? 1 : 2, disconnected);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return client_gone(kAioTarget, request_span_context(request));
    // Each engine's job its own slot, so that one can lend its slot while it
    // waits for its model, and the other keeps its own.
    std::vector<JobSlots::Permit> slots = job_slots().divide(std::move(*admitted));
    JobSlots::Permit transcription_slot = slots.front();
    JobSlots::Permit diarization_slot = slots.back();
    slots.clear();

    // Each job lets go of the upload and of the slots before it reports its
    // end, so the file goes with the answer (or with the last task still
    // running), not some moment after the client has it.
    auto transcriber = state.transcriber;
    auto diarizer = state.diarizer;
    TranscriptionJob transcribe = [transcriber, upload, persist_model, permit = std::move(transcription_slot),
                                   disconnected]() mutable {
        const auto held = std::move(upload);
        const auto slot = std::move(permit);
        const JobSlots::Running running(slot);
        return transcriber->transcribe_file(held->file.path(), true, persist_model, disconnected);
    };
    DiarizationJob diarize = [diarizer, upload, persist_model, permit = std::move(diarization_slot),
                              disconnected]() mutable {
        const auto held = std::move(upload);
        const auto slot = std::move(permit);
        const JobSlots::Running running(slot);
        return diarizer->diarize(held->file.path(), persist_model, disconnected);
    };

    const auto started = std::chrono::steady_clock::now();
    auto engines = run_engines(std::move(transcribe), std::move(diarize), force_sequential);
    auto outcome = co_await std::move(engines);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Whatever the engines made of it, nobody is there for the answer.
    if (disconnected.stop_requested()) co_return client_gone(kAioTarget, request_span_context(request));
    if (!outcome) {
        const std::string text = outcome.error().display();
        logging::error(kAioTarget, fmt::format("All-in-one processing failed: {}", text));
        const EngineStatus status = outcome.error().status();
        co_return error_response(status.status, status.error, text);
    }
    AioResponse response = build_aio_response(std::move(outcome->transcription), outcome->diarization,
                                              form->word_timestamps, elapsed, !force_sequential);
    co_return Response::json(200,
                             to_json(response).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace harkwell
