#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "handlers/aio.hpp"

namespace harkwell {
namespace {

using namespace std::chrono_literals;

TranscriptionResult transcript(std::string text) {
    TranscriptionResult result;
    result.full_text = std::move(text);
    return result;
}

DiarizationResult diarization(std::uint64_t speakers) {
    DiarizationResult result;
    result.unique_speakers = speakers;
    return result;
}

// Runs run_engines on an io_context of its own and returns its outcome.
std::expected<EngineResults, AioError> run(TranscriptionJob transcribe, DiarizationJob diarize, bool sequential) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, run_engines(std::move(transcribe), std::move(diarize), sequential),
                                        boost::asio::use_future);
    context.run();
    return future.get();
}

// The texts an abnormal end produces, with the task number replaced by N.
std::string without_task_id(std::string text) {
    const auto at = text.find("task ");
    if (at == std::string::npos) return text;
    auto end = at + 5;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return text.replace(at + 5, end - at - 5, "N");
}

struct Calls {
    std::atomic<int> transcribe{0};
    std::atomic<int> diarize{0};
    std::atomic<bool> diarize_finished{false};
};

TEST(AioEngines, OutcomesOfBothRuns) {
    enum class Job { Ok, EngineError, Throws };
    struct Case {
        const char* name;
        bool sequential;
        Job transcribe;
        Job diarize;
        std::string error;  // empty: success
        int diarize_calls;
    };
    const Case cases[] = {
        {"sequential, both succeed", true, Job::Ok, Job::Ok, "", 1},
        {"sequential, transcription error skips diarization", true, Job::EngineError, Job::Ok,
         "Transcription error: Failed to load audio: bad", 0},
        {"sequential, transcription ends abnormally", true, Job::Throws, Job::Ok,
         "Transcription error: Transcription failed: task N panicked with message \"boom\"", 0},
        {"sequential, diarization error", true, Job::Ok, Job::EngineError, "Diarization error: Failed to load audio: bad",
         1},
        {"sequential, diarization ends abnormally", true, Job::Ok, Job::Throws,
         "Diarization error: Diarization failed: task N panicked with message \"boom\"", 1},
        {"parallel, both succeed", false, Job::Ok, Job::Ok, "", 1},
        {"parallel, transcription error still waits for diarization", false, Job::EngineError, Job::Ok,
         "Transcription error: Failed to load audio: bad", 1},
        {"parallel, both errors: transcription's wins", false, Job::EngineError, Job::EngineError,
         "Transcription error: Failed to load audio: bad", 1},
        {"parallel, diarization error", false, Job::Ok, Job::EngineError,
         "Diarization error: Failed to load audio: bad", 1},
        {"parallel, diarization ends abnormally: reported as transcription", false, Job::Ok, Job::Throws,
         "Transcription error: Transcription failed: task N panicked with message \"boom\"", 1},
    };
    for (const auto& c : cases) {
        auto calls = std::make_shared<Calls>();
        TranscriptionJob transcribe = [calls, job = c.transcribe]() -> std::expected<TranscriptionResult, TranscriberError> {
            ++calls->transcribe;
            if (job == Job::Throws) throw std::runtime_error("boom");
            if (job == Job::EngineError) return std::unexpected(TranscriberError::audio_load_error("bad"));
            return transcript("hello");
        };
        DiarizationJob diarize = [calls, job = c.diarize]() -> std::expected<DiarizationResult, DiarizerError> {
            ++calls->diarize;
            // Slower than the transcription, so a parallel run shows whether it waits.
            std::this_thread::sleep_for(50ms);
            calls->diarize_finished = true;
            if (job == Job::Throws) throw std::runtime_error("boom");
            if (job == Job::EngineError) return std::unexpected(DiarizerError::audio_load_error("bad"));
            return diarization(2);
        };
        auto outcome = run(transcribe, diarize, c.sequential);
        EXPECT_EQ(calls->transcribe.load(), 1) << c.name;
        EXPECT_EQ(calls->diarize.load(), c.diarize_calls) << c.name;
        if (c.diarize_calls == 1) {
            EXPECT_TRUE(calls->diarize_finished) << c.name << ": answered before diarization ended";
        }
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().display();
            EXPECT_EQ(outcome->transcription.full_text, "hello") << c.name;
            EXPECT_EQ(outcome->diarization.unique_speakers, 2u) << c.name;
        } else {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(without_task_id(outcome.error().display()), c.error) << c.name;
        }
    }
}

TEST(AioEngines, AbnormalEndStopsTheParallelWait) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    TranscriptionJob transcribe = [released, finished]() -> std::expected<TranscriptionResult, TranscriberError> {
        released.wait();
        *finished = true;
        return transcript("late");
    };
    DiarizationJob diarize = []() -> std::expected<DiarizationResult, DiarizerError> { throw 42; };
    auto outcome = run(transcribe, diarize, false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), AioError::Kind::Transcription);
    EXPECT_EQ(without_task_id(outcome.error().display()), "Transcription error: Transcription failed: task N panicked");
    EXPECT_EQ(outcome.error().status().status, 500u);
    EXPECT_FALSE(*finished) << "the answer came while the transcription still ran";
    release->set_value();
    // The abandoned task runs to its end on the pool.
    for (int i = 0; i < 500 && !*finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*finished);
}

TEST(AioEngines, ParallelRunsAtTheSameTime) {
    // Each job waits until both are running; run one after the other they
    // would give up.
    auto running = std::make_shared<std::atomic<int>>(0);
    auto meet = [running] {
        ++*running;
        for (int i = 0; i < 500 && *running < 2; ++i) std::this_thread::sleep_for(10ms);
        return *running >= 2;
    };
    TranscriptionJob transcribe = [meet]() -> std::expected<TranscriptionResult, TranscriberError> {
        return transcript(meet() ? "met" : "alone");
    };
    DiarizationJob diarize = [meet]() -> std::expected<DiarizationResult, DiarizerError> {
        return diarization(meet() ? 1 : 0);
    };
    auto outcome = run(transcribe, diarize, false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->transcription.full_text, "met");
    EXPECT_EQ(outcome->diarization.unique_speakers, 1u);
}

TEST(AioResponse, BodyFromBothResults) {
    TranscriptionResult t;
    t.full_text = "Hi there.";
    t.segments = {TranscriptSegment{"Hi there.", 0.0, 1.0, {Word{"Hi", 0.0, 0.4}, Word{"there.", 0.5, 1.0}}}};
    t.duration = 1.0;
    t.runtime = TranscriptionRuntime{0.0, 0.25, 0.5, "tdt", 1};
    DiarizationResult d;
    d.analysis_duration_seconds = 0.31;
    d.unique_speakers = 2;
    d.segments = {DiarizationSegment{0.0, 0.45, 3}, DiarizationSegment{0.45, 1.2, 5}};

    const AioResponse response = build_aio_response(t, d, false, 0.125, true);
    EXPECT_EQ(response.runtime.total_analysis_time, 0.13) << "halves round away from zero";
    EXPECT_EQ(to_json(response).dump(),
              R"({"full_text":"Hi there.","segments":[)"
              R"({"text":"Hi","start":0.0,"end":0.4,"speaker":"Speaker 1","words":[{"word":"Hi","start":0.0,"end":0.4}]},)"
              R"({"text":"there.","start":0.5,"end":1.0,"speaker":"Speaker 2","words":[{"word":"there.","start":0.5,"end":1.0}]}],)"
              R"("language":"auto","language_probability":1.0,"duration":1.0,"runtime":{"transcription":)"
              R"({"load_time":0.0,"transcription_time":0.25,"total_time":0.5,"model":"tdt","chunks":1},)"
              R"("diarization":{"total_time":0.31,"unique_speakers":2},"total_analysis_time":0.13,"parallel_execution":true}})");

    t.duration = std::numeric_limits<double>::quiet_NaN();
    d.analysis_duration_seconds = std::numeric_limits<double>::infinity();
    const std::string odd = to_json(build_aio_response(t, d, true, 2.0, false)).dump();
    EXPECT_NE(odd.find(R"("duration":null)"), std::string::npos) << odd;
    EXPECT_NE(odd.find(R"("diarization":{"total_time":null)"), std::string::npos) << odd;
    EXPECT_NE(odd.find(R"("parallel_execution":false)"), std::string::npos) << odd;
}

}  // namespace
}  // namespace harkwell
