#include "transcriber/engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "audio_input.hpp"
#include "logging.hpp"
#include "tempfile.hpp"
#include "text.hpp"
#include "wav.hpp"

namespace harkwell {
namespace {

constexpr std::string_view kTarget = kTranscriberTarget;
// A remainder shorter than this at the end of long audio is not transcribed.
constexpr double kMinPieceSeconds = 1.0;
constexpr std::size_t kLoggedTextBytes = 100;
constexpr std::size_t kLoggedItems = 10;

using Clock = std::chrono::steady_clock;

bool is_ascii_punctuation(unsigned char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool ends_sentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

std::string lock_error_text(const PoisonError& error) {
    return fmt::format("Failed to acquire model lock: {}", error.text());
}

TranscriberError from_prepare(PrepareError error) {
    if (auto* ffmpeg = std::get_if<FfmpegError>(&error)) return TranscriberError::ffmpeg_error(std::move(*ffmpeg));
    if (auto* too_long = std::get_if<AudioTooLong>(&error)) {
        return TranscriberError::audio_load_error(std::move(too_long->text));
    }
    if (auto* no_room = std::get_if<NoDiskRoom>(&error)) return TranscriberError::busy(std::move(no_room->text));
    return TranscriberError::io_error(std::get<std::error_code>(error));
}

// The samples of one piece, as floats: at most kPieceSeconds of them (a
// piece file holds no more; the bound keeps any file from making a run
// hold more at once), read a block at a time so that a stop is seen within
// the piece. Samples cut short are left out: the model takes what was read.
std::expected<std::vector<float>, TranscriberError> read_piece(const std::filesystem::path& path,
                                                               const std::stop_token& stop) {
    auto reader = WavReader::open(path, MissingSamples::Skip);
    if (!reader) return std::unexpected(TranscriberError::audio_load_error(std::move(reader.error())));
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 18;
    const std::uint64_t most = static_cast<std::uint64_t>(kPieceSeconds * reader->spec().sample_rate) *
                               reader->spec().channels;
    const std::uint64_t total = std::min(reader->present(), most);
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(total));
    while (samples.size() < total) {
        if (stop.stop_requested()) return std::unexpected(TranscriberError::io_error(abandoned()));
        const std::size_t at = samples.size();
        samples.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total, at + kBlock)));
        auto got = reader->read(std::span<float>(samples).subspan(at));
        if (!got) return std::unexpected(TranscriberError::audio_load_error(std::move(got.error())));
        samples.resize(at + *got);
        if (*got == 0) break;
    }
    return samples;
}

// The seconds of audio the WAV file at path holds; 0 when it cannot be read.
double held_seconds(const std::filesystem::path& path) {
    auto reader = WavReader::open(path, MissingSamples::Skip);
    if (!reader || reader->spec().sample_rate == 0) return 0.0;
    return static_cast<double>(reader->present() / reader->spec().channels) / reader->spec().sample_rate;
}

std::string item_texts_diagnostic(const std::vector<wrenlet::TimedToken>& items) {
    std::string out = "[";
    const std::size_t n = std::min(items.size(), kLoggedItems);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(items[i].text);
    }
    out += ']';
    return out;
}

// Closes a group after a word ending in '.', '?' or '!' and at the end of
// the piece; segments never span two pieces.
void group_sentences(std::vector<Word> words, std::vector<TranscriptSegment>& segments) {
    std::vector<Word> group;
    auto close = [&] {
        TranscriptSegment segment;
        segment.text = join_word_texts(group);
        segment.start = round_centi(group.front().start);
        segment.end = round_centi(group.back().end);
        segment.words = std::move(group);
        segments.push_back(std::move(segment));
        group.clear();
    };
    for (Word& word : words) {
        const bool closes = ends_sentence(word.word);
        group.push_back(std::move(word));
        if (closes) close();
    }
    if (!group.empty()) close();
}

}  // namespace

// --- records and their JSON ---------------------------------------------

nlohmann::ordered_json to_json(const Word& word) {
    nlohmann::ordered_json j;
    j["word"] = word.word;
    j["start"] = word.start;
    j["end"] = word.end;
    return j;
}

nlohmann::ordered_json to_json(const TranscriptSegment& segment) {
    nlohmann::ordered_json j;
    j["text"] = segment.text;
    j["start"] = segment.start;
    j["end"] = segment.end;
    auto& words = j["words"] = nlohmann::ordered_json::array();
    for (const Word& word : segment.words) words.push_back(to_json(word));
    return j;
}

nlohmann::ordered_json to_json(const TranscriptionRuntime& runtime) {
    nlohmann::ordered_json j;
    j["load_time"] = runtime.load_time;
    j["transcription_time"] = runtime.transcription_time;
    j["total_time"] = runtime.total_time;
    j["model"] = runtime.model;
    j["chunks"] = runtime.chunks;
    return j;
}

nlohmann::ordered_json to_json(const TranscriptionResult& result) {
    nlohmann::ordered_json j;
    j["full_text"] = result.full_text;
    auto& segments = j["segments"] = nlohmann::ordered_json::array();
    for (const TranscriptSegment& segment : result.segments) segments.push_back(to_json(segment));
    j["language"] = result.language;
    j["language_probability"] = result.language_probability;
    j["duration"] = result.duration;
    j["runtime"]["transcription"] = to_json(result.runtime);
    return j;
}

std::string join_word_texts(const std::vector<Word>& words) {
    std::string text;
    for (const Word& word : words) {
        const std::string& w = word.word;
        bool has_non_punctuation = false;
        for (const char c : w) {
            if (!is_ascii_punctuation(static_cast<unsigned char>(c))) {
                has_non_punctuation = true;
                break;
            }
        }
        if (!text.empty() && has_non_punctuation && w.front() != '\'') text += ' ';
        text += w;
    }
    return text;
}

// --- pieces ----------------------------------------------------------------

std::expected<std::vector<PieceSpan>, TranscriberError> plan_pieces(double duration) {
    if (duration > kMaxAudioSeconds) return std::unexpected(TranscriberError::audio_load_error(too_long_text(duration)));
    std::vector<PieceSpan> pieces;
    double start = 0.0;
    // NaN fails both tests: no piece at all.
    while (start < duration && duration - start >= kMinPieceSeconds) {
        const double length = std::min(duration - start, kPieceSeconds);
        pieces.push_back({start, length});
        start += length;
    }
    return pieces;
}

Word shift_item(const wrenlet::TimedToken& item, double offset) {
    const float shift = static_cast<float>(offset);
    const auto place = [shift](float t) { return static_cast<double>(std::round((shift + t) * 100.0f)) / 100.0; };
    return Word{item.text, place(item.start), place(item.end)};
}

// --- engine ----------------------------------------------------------------

TranscriberEngine::TranscriberEngine(std::filesystem::path model_dir, std::string model_name,
                                     std::optional<std::filesystem::path> ffmpeg_dir,
                                     wrenlet::ExecutionProvider provider)
    : model_dir_(std::move(model_dir)),
      model_name_(std::move(model_name)),
      ffmpeg_dir_(std::move(ffmpeg_dir)),
      provider_(provider) {}

std::expected<wrenlet::ParakeetTDT, TranscriberError> TranscriberEngine::load_model() const {
    wrenlet::ModelConfig config;
    config.model_cache_dir = std::nullopt;
    config.intra_threads = model_thread_count();
    config.inter_threads = 1;
    config.session_hook = nullptr;
    config.provider = provider_;
    config.compute_units = wrenlet::ComputeUnits::CPUAndGPU;
    const std::filesystem::path path = model_dir_ / model_name_;
    auto model = wrenlet::load_tdt_model(path, config);
    if (!model) {
        return std::unexpected(TranscriberError::model_load_error(
            fmt::format("{} (path: {})", model.error().display(), debug_quoted(path.string()))));
    }
    return std::move(*model);
}

std::expected<void, TranscriberError> TranscriberEngine::preload() {
    auto guard = model_.lock();
    if (!guard) return std::unexpected(TranscriberError::model_load_error(lock_error_text(guard.error())));
    if (guard->operator*().has_value()) {
        logging::info(kTarget, "Transcription model already loaded");
        return {};
    }
    logging::info(kTarget, fmt::format("Pre-loading transcription model (threads={}, provider={})",
                                       model_thread_count(), wrenlet::provider_name(provider_)));
    const auto load_start = Clock::now();
    auto model = load_model();
    if (!model) return std::unexpected(std::move(model.error()));
    guard->operator*().emplace(std::move(*model));
    logging::info(kTarget, fmt::format("Transcription model loaded in {:.2f}s", seconds_since(load_start)));
    return {};
}

std::expected<TranscriptionResult, TranscriberError> TranscriberEngine::transcribe_file(
    const std::filesystem::path& path, bool word_timestamps, bool persist_model, std::stop_token stop) {
    const auto run_start = Clock::now();
    if (!ffmpeg_dir_) return std::unexpected(TranscriberError::ffmpeg_error(FfmpegError::not_found()));

    auto prepared = prepare_audio(*ffmpeg_dir_, path, kTarget, stop);
    if (!prepared) return std::unexpected(from_prepare(std::move(prepared.error())));
    const std::filesystem::path& wav = prepared->wav;

    auto wav_probe = ffprobe_probe(*ffmpeg_dir_, wav, stop);
    if (!wav_probe) return std::unexpected(TranscriberError::ffmpeg_error(std::move(wav_probe.error())));
    // A probe that cannot tell the duration leaves it to what the file
    // holds, so that no piece is longer than a piece.
    const double duration = wav_probe->duration > 0.0 ? wav_probe->duration : held_seconds(wav);

    // Each piece: its WAV path and offset. The piece files live until the
    // run ends, whatever the outcome.
    std::vector<std::pair<std::filesystem::path, double>> pieces;
    // Declared before the files: given back once they are gone.
    DiskBudget::Hold pieces_budget;
    std::vector<TempFile> piece_files;
    if (duration <= kPieceSeconds) {
        pieces.emplace_back(wav, 0.0);
    } else {
        auto spans = plan_pieces(duration);
        if (!spans) return std::unexpected(std::move(spans.error()));
        logging::info(kTarget, fmt::format("Audio duration {:.1f}s exceeds {:.0f}s, using chunked processing",
                                           duration, kPieceSeconds));
        // The pieces together hold the audio once more, with a header each.
        auto hold = conversion_budget().try_take(wav_bytes(duration) + spans->size() * wav_bytes(0.0));
        if (!hold) return std::unexpected(TranscriberError::busy(no_disk_room_text()));
        pieces_budget = std::move(*hold);
        piece_files.reserve(spans->size());
        for (const PieceSpan& span : *spans) {
            auto file = TempFile::create(".wav");
            if (!file) return std::unexpected(TranscriberError::io_error(file.error()));
            auto cut = ffmpeg_extract_chunk(*ffmpeg_dir_, wav, file->path(), kModelSampleRate, 1, span.start,
                                            span.length, stop);
            if (!cut) return std::unexpected(TranscriberError::ffmpeg_error(std::move(cut.error())));
            pieces.emplace_back(file->path(), span.start);
            piece_files.push_back(std::move(*file));
            if (logging::enabled(logging::Level::Debug, kTarget)) {
                logging::debug(kTarget, fmt::format("Created chunk {}: {:.1f}s - {:.1f}s", pieces.size(), span.start,
                                                    span.start + span.length));
            }
        }
    }

    auto locked = model_.lock(stop);
    if (!locked) return std::unexpected(TranscriberError::io_error(abandoned()));
    auto& guard = *locked;
    if (!guard) return std::unexpected(TranscriberError::model_load_error(lock_error_text(guard.error())));
    std::optional<wrenlet::ParakeetTDT>& slot = **guard;

    double load_time = 0.0;
    if (!slot) {
        logging::info(kTarget, fmt::format("Loading model (persist_model={}, threads={}, provider={})", persist_model,
                                           model_thread_count(), wrenlet::provider_name(provider_)));
        auto model = load_model();
        if (!model) return std::unexpected(std::move(model.error()));
        slot.emplace(std::move(*model));
        load_time = seconds_since(run_start);
    } else {
        logging::info(kTarget, fmt::format("Using cached model (persist_model={})", persist_model));
    }

    const auto transcription_start = Clock::now();
    if (!slot) return std::unexpected(TranscriberError::model_load_error("Model not loaded"));
    const wrenlet::TimestampMode mode =
        word_timestamps ? wrenlet::TimestampMode::Words : wrenlet::TimestampMode::Sentences;

    std::vector<std::string> texts;
    std::vector<TranscriptSegment> segments;
    for (const auto& [piece_path, offset] : pieces) {
        auto samples = read_piece(piece_path, stop);
        if (!samples) return std::unexpected(std::move(samples.error()));
        if (stop.stop_requested()) return std::unexpected(TranscriberError::io_error(abandoned()));
        auto transcript = slot->transcribe_samples(std::move(*samples), kModelSampleRate, 1, mode);
        if (!transcript) {
            return std::unexpected(TranscriberError::transcription_error(transcript.error().display()));
        }
        if (logging::enabled(logging::Level::Debug, kTarget)) {
            const std::string_view text = transcript->text;
            logging::debug(kTarget, fmt::format("Chunk at offset {:.2f}s: text='{}', tokens={}", offset,
                                                text.substr(0, utf8_prefix_length(text, kLoggedTextBytes)),
                                                item_texts_diagnostic(transcript->items)));
        }
        texts.push_back(std::move(transcript->text));
        std::vector<Word> words;
        words.reserve(transcript->items.size());
        for (const wrenlet::TimedToken& item : transcript->items) words.push_back(shift_item(item, offset));
        group_sentences(std::move(words), segments);
    }

    const double transcription_time = seconds_since(transcription_start);
    const double total_time = seconds_since(run_start);
    if (!persist_model) {
        logging::info(kTarget, "Unloading model after transcription to free memory");
        slot.reset();
    }
    { [[maybe_unused]] auto release = std::move(*guard); }  // the result is built without the lock

    TranscriptionResult result;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) result.full_text += ' ';
        result.full_text += texts[i];
    }
    result.duration = segments.empty() ? 0.0 : round_centi(segments.back().end);
    result.segments = std::move(segments);
    result.runtime.load_time = round_centi(load_time);
    result.runtime.transcription_time = round_centi(transcription_time);
    result.runtime.total_time = round_centi(total_time);
    result.runtime.model = model_name_;
    result.runtime.chunks = pieces.size();
    return result;
}

}  // namespace harkwell
