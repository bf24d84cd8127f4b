#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "diarizer/engine.hpp"
#include "handlers/upload.hpp"
#include "transcriber/engine.hpp"
#include "multipart_support.hpp"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using test::ChunkedSource;
using test::FormField;
using test::form_body;
using test::kBoundary;
using namespace std::string_literals;

constexpr std::array<std::string_view, 3> kTranscribeFields = {"file", "persist_model", "word_timestamps"};
constexpr std::array<std::string_view, 2> kDiarizeFields = {"file", "persist_model"};
constexpr std::array<std::string_view, 4> kAioFields = {"file", "persist_model", "word_timestamps",
                                                        "force_sequential"};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every test runs with TMPDIR set to a fresh directory, which must be empty
// again once the form (and with it the upload's file) is gone.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) old_tmpdir_ = old;
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("harkwell-upload-" + std::to_string(rd()));
        fs::create_directories(dir_);
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path());
        return out;
    }

    std::expected<UploadForm, Response> read(const std::string& body,
                                             std::span<const std::string_view> names = kAioFields,
                                             std::size_t chunk = 7) {
        ChunkedSource source(body, chunk);
        return read_upload_form(source, kBoundary, names);
    }

    fs::path dir_;
    std::optional<std::string> old_tmpdir_;
};

TEST(FormBool, Rule) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool value;
    };
    const Case cases[] = {
        {"no text", std::nullopt, false},
        {"1", "1", true},
        {"on", "on", true},
        {"yes", "yes", true},
        {"true", "true", true},
        {"Yes", "Yes", true},
        {"YES", "YES", true},
        {"TrUe", "TrUe", true},
        {"ON", "ON", true},
        {"y", "y", false},
        {"0", "0", false},
        {"false", "false", false},
        {"empty", "", false},
        {"leading space", " true", false},
        {"trailing newline", "true\n", false},
        {"fullwidth letters stay fullwidth", "\xEF\xBC\xB4\xEF\xBC\xB2\xEF\xBC\xB5\xEF\xBC\xA5", false},
        {"dotted capital I is not i", "\xC4\xB0", false},
        {"off", "off", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_form_bool(c.text), c.value) << c.name;
}

TEST_F(UploadTest, PersistModelValues) {
    struct Case {
        const char* name;
        std::string content;
        bool value;
    };
    const Case cases[] = {
        {"Yes", "Yes", true},      {"yEs", "yEs", true},     {"y", "y", false},
        {"0", "0", false},         {"false", "false", false}, {"empty", "", false},
        {"leading space", " true", false}, {"not UTF-8", "tru\xff", false},
        {"long content", std::string(100, 'x'), false},
    };
    for (const auto& c : cases) {
        auto form = read(form_body({{"file", "x", "a.wav"}, {"persist_model", c.content}}));
        ASSERT_TRUE(form) << c.name;
        EXPECT_EQ(form->persist_model, c.value) << c.name;
        EXPECT_FALSE(form->word_timestamps) << c.name;
    }
}

TEST_F(UploadTest, FileOnlyGivesDefaults) {
    auto form = read(form_body({{"file", "RIFF....", "speech.wav"}}));
    ASSERT_TRUE(form);
    ASSERT_TRUE(form->file);
    EXPECT_EQ(form->file->client_name, "speech.wav");
    EXPECT_EQ(form->file->size, 8u);
    EXPECT_EQ(slurp(form->file->file.path()), "RIFF....");
    EXPECT_FALSE(form->persist_model);
    EXPECT_FALSE(form->word_timestamps);
    EXPECT_FALSE(form->force_sequential);
    form = std::expected<UploadForm, Response>{};
    EXPECT_TRUE(files().empty());
}

TEST_F(UploadTest, LastFileAndLastBooleanWin) {
    auto form = read(form_body({{"persist_model", "true"},
                                {"file", "first", "one.mp3"},
                                {"file", "second!", "two.flac"},
                                {"persist_model", "no"},
                                {"word_timestamps", "on"}}));
    ASSERT_TRUE(form);
    ASSERT_TRUE(form->file);
    EXPECT_EQ(form->file->client_name, "two.flac");
    EXPECT_EQ(slurp(form->file->file.path()), "second!");
    EXPECT_EQ(form->file->size, 7u);
    EXPECT_EQ(files(), std::vector<fs::path>{form->file->file.path()}) << "the first upload is gone";
    EXPECT_FALSE(form->persist_model);
    EXPECT_TRUE(form->word_timestamps);
}

TEST_F(UploadTest, FieldsARouteDoesNotReadAreIgnored) {
    struct Case {
        const char* name;
        std::vector<FormField> fields;
        std::span<const std::string_view> names;
        bool has_file;
        bool word_timestamps;
        bool force_sequential;
    };
    const Case cases[] = {
        {"File in capitals", {{"File", "x", "a.wav"}}, kTranscribeFields, false, false, false},
        {"word_timestamps on /diarize", {{"file", "x", "a.wav"}, {"word_timestamps", "true"}}, kDiarizeFields, true,
         false, false},
        {"force_sequential on /transcribe", {{"file", "x", "a.wav"}, {"force_sequential", "true"}},
         kTranscribeFields, true, false, false},
        {"force_sequential on /inference", {{"file", "x", "a.wav"}, {"force_sequential", "1"}}, kAioFields, true,
         false, true},
        {"unknown fields around the file", {{"note", "hi"}, {"file", "x", "a.wav"}, {"other", "y", "o.txt"}},
         kAioFields, true, false, false},
        {"a boolean sent as a file part", {{"file", "x", "a.wav"}, {"word_timestamps", "yes", "w.txt"}}, kAioFields,
         true, true, false},
        {"only booleans", {{"persist_model", "1"}, {"word_timestamps", "1"}}, kAioFields, false, true, false},
    };
    for (const auto& c : cases) {
        auto form = read(form_body(c.fields), c.names);
        ASSERT_TRUE(form) << c.name;
        EXPECT_EQ(form->file.has_value(), c.has_file) << c.name;
        EXPECT_EQ(form->word_timestamps, c.word_timestamps) << c.name;
        EXPECT_EQ(form->force_sequential, c.force_sequential) << c.name;
    }
    EXPECT_TRUE(files().empty());
}

TEST(UploadSuffix, FromClientName) {
    struct Case {
        std::string name;
        std::string suffix;
    };
    const Case cases[] = {
        {"speech.flac", ".flac"}, {"speech", ".wav"},    {"name.", "."},         {"archive.tar.gz", ".gz"},
        {"clip.MP3", ".MP3"},     {".hidden", ".wav"},   {"..", ".wav"},         {"...", "."},
        {"", ".wav"},             {"dir/take.ogg", ".ogg"}, {"a.b/c", ".wav"},   {"../../etc/passwd", ".wav"},
        {"x/..", ".wav"},         {"up/.mp3", ".wav"},   {"C:\\dir\\a.m4a", ".m4a"},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_suffix(c.name), c.suffix) << c.name;
}

TEST_F(UploadTest, TemporaryFileNameAndPlace) {
    struct Case {
        std::optional<std::string> client;
        std::string client_name;
        std::string suffix;
    };
    const Case cases[] = {
        {"speech.flac", "speech.flac", ".flac"},
        {"speech", "speech", ".wav"},
        {std::nullopt, "audio.wav", ".wav"},
        {"ends.in.dot.", "ends.in.dot.", "."},
        {"archive.tar.gz", "archive.tar.gz", ".gz"},
        {"nested/dir/x.opus", "nested/dir/x.opus", ".opus"},
    };
    for (const auto& c : cases) {
        const std::string label = c.client.value_or("<no file name>");
        auto form = read(form_body({{"file", "data", c.client}}));
        ASSERT_TRUE(form && form->file) << label;
        EXPECT_EQ(form->file->client_name, c.client_name) << label;
        const fs::path& path = form->file->file.path();
        EXPECT_EQ(path.parent_path(), dir_) << label;
        const std::string name = path.filename().string();
        ASSERT_EQ(name.size(), 10 + c.suffix.size()) << label << ": " << name;
        EXPECT_EQ(name.substr(0, 4), ".tmp") << label;
        for (char ch : name.substr(4, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
        EXPECT_EQ(name.substr(10), c.suffix) << label;
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(UploadTest, CutShortBodies) {
    const std::string complete = form_body({{"persist_model", "true"}, {"file", "abcdef", "x.wav"}});
    const std::string after_file = complete.substr(0, complete.rfind("--"));  // delimiter kept, "--" gone

    auto form = read(after_file + "\r\nContent-Disposition: form-da");
    ASSERT_TRUE(form) << "a body cut after a complete file field proceeds";
    ASSERT_TRUE(form->file);
    EXPECT_EQ(slurp(form->file->file.path()), "abcdef");
    EXPECT_TRUE(form->persist_model);
    form = std::expected<UploadForm, Response>{};

    const std::string inside_file = complete.substr(0, complete.find("abcdef") + 3);
    auto failed = read(inside_file);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 400u);
    EXPECT_EQ(failed.error().body,
              R"({"error":"Bad Request","message":"Failed to read file: Error parsing `multipart/form-data` request"})");
    EXPECT_TRUE(files().empty());
}

TEST_F(UploadTest, MalformedBodies) {
    const std::string b = "--" + std::string(kBoundary);
    const std::string good_file = b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nA\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> kept;  // content of the file the form keeps
    };
    const Case cases[] = {
        {"wrong boundary", form_body({{"file", "x", "a.wav"}}, "something-else"), std::nullopt},
        {"truncated headers", b + "\r\nContent-Disposition: form-data; name=\"fi", std::nullopt},
        {"part without a name", b + "\r\nContent-Disposition: form-data; filename=\"a.wav\"\r\n\r\nx\r\n" + b + "--",
         std::nullopt},
        {"NUL in the file name",
         b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\0.wav\"\r\n\r\nx\r\n"s + b + "--",
         std::nullopt},
        {"NUL after a good file",
         good_file + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"/\0\"\r\n\r\nx\r\n"s + b +
             "--",
         "A"},
        {"absurdly long header",
         b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(100000, 'n') +
             ".wav\"\r\n\r\nx\r\n" + b + "--",
         std::nullopt},
        {"slash in the file name",
         b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../x.ogg\"\r\n\r\nB\r\n" + b + "--",
         "B"},
    };
    for (const auto& c : cases) {
        auto form = read(c.body, kAioFields, 1000);
        ASSERT_TRUE(form) << c.name;
        ASSERT_EQ(form->file.has_value(), c.kept.has_value()) << c.name;
        if (c.kept) {
            EXPECT_EQ(slurp(form->file->file.path()), *c.kept) << c.name;
            EXPECT_EQ(form->file->file.path().parent_path(), dir_) << c.name;
        }
        form = std::expected<UploadForm, Response>{};
        EXPECT_TRUE(files().empty()) << c.name;
    }
}

TEST_F(UploadTest, ExtensionTooLongForAFileName) {
    auto form = read(form_body({{"file", "x", "a." + std::string(250, 'e')}}));
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().status, 400u);
    EXPECT_EQ(form.error().body, R"({"error":"Bad Request","message":"File name extension too long"})");
    EXPECT_TRUE(files().empty());
}

// A file that cannot be saved counts only when no later file replaces it, and
// an unreadable one is still the read failure, as if each file were taken
// whole before any of them went to disk.
TEST_F(UploadTest, UnsavableFileLosesToALaterOne) {
    const std::string too_long = "a." + std::string(250, 'e');
    const std::string read_failure =
        R"({"error":"Bad Request","message":"Failed to read file: Error parsing `multipart/form-data` request"})";
    const std::string long_extension = R"({"error":"Bad Request","message":"File name extension too long"})";
    const std::string two_files = form_body({{"file", "x", too_long}, {"file", "second", "b.wav"}});
    const std::string one_file = form_body({{"file", "abcdef", too_long}});
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // the answer, or nothing when the form holds "second"
    };
    const Case cases[] = {
        {"a later file wins", two_files, std::nullopt},
        {"a later unsavable file counts", form_body({{"file", "second", "b.wav"}, {"file", "x", too_long}}),
         long_extension},
        {"cut inside the unsavable file", one_file.substr(0, one_file.find("abcdef") + 3), read_failure},
        {"cut inside the later file", two_files.substr(0, two_files.find("second") + 3), read_failure},
    };
    for (const Case& c : cases) {
        auto form = read(c.body);
        if (c.error) {
            ASSERT_FALSE(form) << c.name;
            EXPECT_EQ(form.error().body, *c.error) << c.name;
        } else {
            ASSERT_TRUE(form && form->file) << c.name;
            EXPECT_EQ(form->file->client_name, "b.wav") << c.name;
            EXPECT_EQ(slurp(form->file->file.path()), "second") << c.name;
        }
        form = std::expected<UploadForm, Response>{};
        EXPECT_TRUE(files().empty()) << c.name;
    }
}

TEST_F(UploadTest, TemporaryDirectoryMissing) {
    ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
    auto form = read(form_body({{"file", "x", "a.wav"}}));
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().status, 500u);
    EXPECT_EQ(form.error().body,
              R"({"error":"Internal Server Error","message":"Failed to create temp file: No such file or directory"})");
}

TEST_F(UploadTest, LargeFileIsStreamedIntact) {
    std::string content(3 * multipart::buffer_size + 123, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());
    // Bytes that look like the start of a delimiter, at many offsets.
    for (std::size_t i = 1000; i + 12 < content.size(); i += 4099) content.replace(i, 12, "\r\n--XyZzy-4x");
    auto form = read(form_body({{"file", content, "big.bin"}}), kAioFields, 1500);
    ASSERT_TRUE(form && form->file);
    EXPECT_EQ(form->file->size, content.size());
    EXPECT_TRUE(slurp(form->file->file.path()) == content);
}

TEST(ErrorBody, CompactInOrder) {
    const Response r = error_response(503, "Service Unavailable", "Model not found at path: /m/\"x\"");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, R"({"error":"Service Unavailable","message":"Model not found at path: /m/\"x\""})");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, "application/json");

    const Response invalid = error_response(400, "Bad Request", "bad \xff byte");
    EXPECT_EQ(invalid.body, "{\"error\":\"Bad Request\",\"message\":\"bad \xEF\xBF\xBD byte\"}");

    const Response boundary = invalid_boundary_response();
    EXPECT_EQ(boundary.status, 400u);
    EXPECT_EQ(boundary.body, "Invalid `boundary` for `multipart/form-data` request");
    EXPECT_EQ(boundary.headers[0].second.substr(0, 10), "text/plain");
}

TEST(EngineErrorStatus, ByVariant) {
    const auto io = std::make_error_code(std::errc::no_space_on_device);
    struct Case {
        const char* name;
        EngineStatus transcriber;
        EngineStatus diarizer;
        unsigned status;
        std::string_view error;
    };
    const Case cases[] = {
        {"ffmpeg", engine_error_status(TranscriberError::ffmpeg_error(FfmpegError::not_found())),
         engine_error_status(DiarizerError::ffmpeg_error(FfmpegError::no_audio_stream())), 400, "Bad Request"},
        {"model not found", engine_error_status(TranscriberError::model_not_found("/m")),
         engine_error_status(DiarizerError::model_not_found("/m")), 503, "Service Unavailable"},
        {"model load", engine_error_status(TranscriberError::model_load_error("x")),
         engine_error_status(DiarizerError::model_load_error("x")), 503, "Service Unavailable"},
        {"audio load", engine_error_status(TranscriberError::audio_load_error("x")),
         engine_error_status(DiarizerError::audio_load_error("x")), 400, "Bad Request"},
        {"no room on disk", engine_error_status(TranscriberError::busy("x")),
         engine_error_status(DiarizerError::busy("x")), 503, "Service Unavailable"},
        {"inference", engine_error_status(TranscriberError::transcription_error("x")),
         engine_error_status(DiarizerError::diarization_error("x")), 500, "Internal Server Error"},
        {"io", engine_error_status(TranscriberError::io_error(io)), engine_error_status(DiarizerError::io_error(io)),
         500, "Internal Server Error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.transcriber.status, c.status) << c.name;
        EXPECT_EQ(c.transcriber.error, c.error) << c.name;
        EXPECT_EQ(c.diarizer.status, c.status) << c.name;
        EXPECT_EQ(c.diarizer.error, c.error) << c.name;
    }
}

TEST(UploadBoundary, FromTheRequest) {
    Request request;
    EXPECT_EQ(upload_boundary(request), std::nullopt);
    request.headers = {{"Host", "x"}, {"Content-TYPE", "multipart/form-data; boundary=abc"},
                       {"content-type", "multipart/form-data; boundary=later"}};
    EXPECT_EQ(upload_boundary(request), "abc");
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(upload_boundary(request), std::nullopt);
}

}  // namespace
}  // namespace harkwell
