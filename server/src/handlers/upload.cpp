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
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
constexpr std::size_t copy_chunk = 512 * 1024;
// Chunks of one upload on their way to the disk at once. While all of them
// are, the body is read no further: a disk slower than the client holds the
// client back rather than the memory growing.
constexpr std::size_t chunks_in_flight = 8;
// What a chunk must hold for it to go to the disk before it is full, as the
// body pauses; less stays in the chunk, so a stalled upload keeps at most
// this much of it resident and a fast one still writes large pieces.
constexpr std::size_t pause_flush = 64 * 1024;
// Bytes of a file one step() takes while the body keeps coming: a fast
// client would otherwise hold its loop for the whole upload, and every
// other connection on that loop with it.
constexpr std::size_t step_share = copy_chunk;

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
        auto got = body_.try_read(std::span<char>(out, size));
        if (!got) return -1;
        if (*got == BodyReader::kPending) return multipart::pending;
        return static_cast<std::ptrdiff_t>(*got);
    }

private:
    BodyReader& body_;
};

std::unexpected<Response> write_failure(int error) {
    return std::unexpected(error_response(500, "Internal Server Error", "Failed to write temp file: " + io_text(error)));
}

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
        case TranscriberError::Kind::ModelLoadError:
        case TranscriberError::Kind::Busy: return kUnavailable;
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
        case DiarizerError::Kind::ModelLoadError:
        case DiarizerError::Kind::Busy: return kUnavailable;
        case DiarizerError::Kind::DiarizationError:
        case DiarizerError::Kind::IoError: return kInternal;
    }
    return kInternal;
}

Response client_gone(std::string_view target, const std::string& context) {
    {
        logging::SpanGuard span(context);
        logging::info(target, "Client closed the connection, request abandoned");
    }
    Response response = error_response(400, "Bad Request", "Client closed the connection");
    response.abandoned = true;
    return response;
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

namespace {

// Writes an upload's chunks in order through the file's disk queue, while
// the loop fills the next one; each write's end comes back to the loop, so
// everything here but the write itself runs there. Without a loop each
// chunk is written at once.
class ChunkWriter : public std::enable_shared_from_this<ChunkWriter> {
public:
    ChunkWriter(DiskHandle fd, std::optional<boost::asio::any_io_executor> loop)
        : fd_(std::move(fd)), loop_(std::move(loop)) {
        if (loop_) wake_.emplace(*loop_);
    }

    // The chunk to fill (copy_chunk bytes), or null while every chunk is on
    // its way to the disk.
    char* chunk() {
        if (!current_) {
            if (!spare_.empty()) {
                current_ = std::move(spare_.back());
                spare_.pop_back();
            } else if (in_flight_ < chunks_in_flight) {
                // Left uninitialised: a stalled upload keeps only the pages
                // its bytes touched.
                current_.reset(new char[copy_chunk]);
            } else {
                return nullptr;
            }
        }
        return current_.get();
    }

    // Writes the first `size` bytes of the chunk after everything before.
    void write(std::size_t size) {
        if (!loop_) {
            if (!error_ && !write_all(fd_.get(), current_.get(), size)) error_ = errno;
            return;
        }
        ++in_flight_;
        queue_.post([self = shared_from_this(), chunk = std::move(current_), size]() mutable {
            const int error = write_all(self->fd_.get(), chunk.get(), size) ? 0 : errno;
            auto loop = *self->loop_;
            boost::asio::post(loop, [self = std::move(self), chunk = std::move(chunk), error]() mutable {
                self->written(std::move(chunk), error);
            });
        });
    }

    bool settled() const noexcept { return in_flight_ == 0; }
    // The first write's failure (errno), 0 while none failed.
    int error() const noexcept { return error_; }

    // Completes once a write has ended, at once when none is under way.
    boost::asio::awaitable<void> progress() {
        if (in_flight_ == 0 || !wake_) co_return;
        wake_->expires_at(boost::asio::steady_timer::time_point::max());
        auto waiting = wake_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(waiting);
    }

    // The descriptor, once settled, to be held until the file is removed.
    DiskHandle release() { return std::move(fd_); }

private:
    void written(std::unique_ptr<char[]> chunk, int error) {
        --in_flight_;
        if (error != 0 && error_ == 0) error_ = error;
        spare_.push_back(std::move(chunk));
        wake_->cancel();
    }

    DiskHandle fd_;
    std::optional<boost::asio::any_io_executor> loop_;
    DiskQueue queue_;
    std::optional<boost::asio::steady_timer> wake_;
    std::unique_ptr<char[]> current_;
    std::vector<std::unique_ptr<char[]>> spare_;
    std::size_t in_flight_ = 0;
    int error_ = 0;
};

}  // namespace

// A "file" field on its way to its temporary file. The body arrives in
// pieces as small as a network read; they are gathered into whole chunks so
// the file sees few, large writes.
struct UploadFormReader::Saving {
    UploadFile upload;
    std::shared_ptr<ChunkWriter> writer;
    char* chunk = nullptr;
    std::size_t filled = 0;

    explicit Saving(UploadFile file) : upload(std::move(file)) {}

    // Creates the file and opens it for writing by path; the answers are the
    // form's 400 and 500s.
    static std::expected<std::unique_ptr<Saving>, Response> begin(std::string client_name,
                                                                  std::optional<boost::asio::any_io_executor> loop) {
        const std::string suffix = upload_suffix(client_name);
        // A suffix the file system cannot hold is the client's fault, not ours.
        if (temp_name_prefix + suffix.size() > max_temp_name)
            return std::unexpected(error_response(400, "Bad Request", "File name extension too long"));
        auto created = TempFile::create(suffix);
        if (!created)
            return std::unexpected(error_response(500, "Internal Server Error",
                                                  "Failed to create temp file: " + created.error().message()));
        auto saving = std::make_unique<Saving>(UploadFile{std::move(client_name), DiskHandle(), std::move(*created), 0});
        // No O_TRUNC: the file was just made empty, and on ext4 a truncation
        // to zero arms the flush-on-close meant for files rewritten in place,
        // so the probe's first close would write the whole upload out to the
        // disk before it could answer.
        const int fd = ::open(saving->upload.file.path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return write_failure(errno);
        saving->writer = std::make_shared<ChunkWriter>(DiskHandle(fd), std::move(loop));
        return saving;
    }

    // Hands the chunk's bytes to the disk; false when a write has failed.
    bool flush() {
        if (filled > 0) {
            writer->write(filled);
            upload.size += filled;
            filled = 0;
            chunk = nullptr;
        }
        return writer->error() == 0;
    }
};

UploadFormReader::UploadFormReader(multipart::Source& body, std::string_view boundary,
                                   std::span<const std::string_view> names,
                                   std::optional<boost::asio::any_io_executor> loop)
    : reader_(body, boundary), names_(names), loop_(std::move(loop)) {}

UploadFormReader::~UploadFormReader() = default;

void UploadFormReader::finish(std::optional<Response> answer) {
    saving_.reset();
    if (!answer && unsaved_) answer = std::move(unsaved_);
    answer_ = std::move(answer);
    state_ = State::Finished;
}

void UploadFormReader::start_part() {
    const multipart::PartHeaders& part = reader_.part();
    state_ = State::NextPart;
    if (!part.name) return;
    const std::string& name = *part.name;
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) return;

    if (name == "file") {
        // A later file replaces this one whatever becomes of it, so the
        // earlier file goes before the new one takes disk space.
        form_.file.reset();
        auto begun = Saving::begin(part.filename.value_or("audio.wav"), loop_);
        if (begun) {
            saving_ = std::move(*begun);
            state_ = State::SavingFile;
        } else {
            // The rest of the field is read past, as a save would have taken it.
            unsaved_ = std::move(begun.error());
            state_ = State::SkippingPart;
        }
        return;
    }
    bool_value_ = name == "persist_model"     ? &form_.persist_model
                  : name == "word_timestamps"  ? &form_.word_timestamps
                  : name == "force_sequential" ? &form_.force_sequential
                                               : nullptr;
    if (!bool_value_) return;
    bool_text_.clear();
    bool_truncated_ = false;
    state_ = State::ReadingBool;
}

bool UploadFormReader::save_file() {
    for (;;) {
        if (saving_->chunk == nullptr) {
            saving_->chunk = saving_->writer->chunk();
            if (saving_->chunk == nullptr) {
                disk_blocked_ = true;  // every chunk is on its way to the disk
                return false;
            }
        }
        const std::ptrdiff_t n = reader_.read(saving_->chunk + saving_->filled, copy_chunk - saving_->filled);
        if (n == multipart::pending) return saving_->filled >= pause_flush && !flush_saved();
        // An unreadable field ends the request at once.
        if (n < 0) {
            finish(read_failure());
            return true;
        }
        if (n == 0) {
            if (flush_saved()) state_ = State::ClosingFile;
            return true;
        }
        saving_->filled += static_cast<std::size_t>(n);
        if (saving_->filled == copy_chunk && !flush_saved()) return true;
        step_bytes_ += static_cast<std::size_t>(n);
        if (step_bytes_ >= step_share) {
            yielded_ = true;
            return false;
        }
    }
}

bool UploadFormReader::close_file() {
    if (!saving_->writer->settled()) {
        disk_blocked_ = true;
        return false;
    }
    if (const int error = saving_->writer->error(); error != 0) {
        unsaved_ = write_failure(error).error();
    } else {
        form_.file = std::move(saving_->upload);
        form_.file->held = saving_->writer->release();
        unsaved_.reset();
    }
    saving_.reset();
    state_ = State::NextPart;
    return true;
}

bool UploadFormReader::flush_saved() {
    if (saving_->flush()) return true;
    unsaved_ = write_failure(saving_->writer->error()).error();
    saving_.reset();
    state_ = State::SkippingPart;
    return false;
}

bool UploadFormReader::waiting_for_disk() const noexcept { return disk_blocked_; }

boost::asio::awaitable<void> UploadFormReader::disk_progress() {
    // The writer, not the reader, lives on in the wait's frame.
    const std::shared_ptr<ChunkWriter> writer = saving_ ? saving_->writer : nullptr;
    if (!writer) co_return;
    auto waiting = writer->progress();
    co_await std::move(waiting);
}

namespace {

enum class PartRead { Pending, End, Failed };

// Reads the rest of the current part, handing each piece to `piece`.
template <class Piece>
PartRead read_rest(multipart::Reader& reader, Piece piece) {
    std::array<char, 4096> chunk;
    for (;;) {
        const std::ptrdiff_t n = reader.read(chunk.data(), chunk.size());
        if (n == multipart::pending) return PartRead::Pending;
        if (n < 0) return PartRead::Failed;
        if (n == 0) return PartRead::End;
        piece(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

bool UploadFormReader::skip_part() {
    switch (read_rest(reader_, [](std::string_view) {})) {
        case PartRead::Pending: return false;
        case PartRead::Failed: finish(read_failure()); break;
        case PartRead::End: state_ = State::NextPart; break;
    }
    return true;
}

bool UploadFormReader::read_bool() {
    const PartRead read = read_rest(reader_, [&](std::string_view piece) {
        if (bool_text_.size() + piece.size() > max_bool_field) bool_truncated_ = true;
        if (!bool_truncated_) bool_text_.append(piece);
    });
    if (read == PartRead::Pending) return false;
    // Unreadable, the value keeps what it had (and the loop ends at the next
    // part).
    if (read == PartRead::End) {
        if (bool_truncated_ || !valid_utf8(bool_text_))
            *bool_value_ = false;
        else
            *bool_value_ = parse_form_bool(bool_text_);
    }
    state_ = State::NextPart;
    return true;
}

bool UploadFormReader::step() {
    step_bytes_ = 0;
    yielded_ = false;
    disk_blocked_ = false;
    for (;;) {
        switch (state_) {
            case State::Finished: return true;
            case State::NextPart:
                switch (reader_.next_part()) {
                    case multipart::Next::Pending: return false;
                    case multipart::Next::Part: start_part(); break;
                    case multipart::Next::End:
                    case multipart::Next::Error: finish(); break;
                }
                break;
            case State::SavingFile:
                if (!save_file()) return false;
                break;
            case State::ClosingFile:
                if (!close_file()) return false;
                break;
            case State::SkippingPart:
                if (!skip_part()) return false;
                break;
            case State::ReadingBool:
                if (!read_bool()) return false;
                break;
        }
    }
}

std::expected<UploadForm, Response> UploadFormReader::take() {
    if (answer_) return std::unexpected(std::move(*answer_));
    return std::move(form_);
}

std::expected<UploadForm, Response> read_upload_form(multipart::Source& body, std::string_view boundary,
                                                     std::span<const std::string_view> names) {
    UploadFormReader reader(body, boundary, names);
    while (!reader.step()) {
    }
    return reader.take();
}

boost::asio::awaitable<std::expected<UploadForm, Response>> read_upload_form(BodyReader& body,
                                                                            std::string_view boundary,
                                                                            std::span<const std::string_view> names) {
    const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
    BodySource source(body);
    UploadFormReader reader(source, boundary, names, loop);
    while (!reader.step()) {
        if (reader.waiting_for_disk()) {
            auto writing = reader.disk_progress();
            co_await std::move(writing);
        } else if (reader.yielded()) {
            auto later = boost::asio::post(loop, boost::asio::use_awaitable);
            co_await std::move(later);
        } else {
            auto arriving = body.readable();
            co_await std::move(arriving);
        }
    }
    co_return reader.take();
}

}  // namespace harkwell
