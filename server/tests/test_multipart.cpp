#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/multipart.hpp"
#include "multipart_support.hpp"

namespace harkwell {
namespace {

using multipart::Next;
using test::ChunkedSource;
using namespace std::string_literals;

TEST(MultipartBoundary, FromContentType) {
    const std::string seventy(70, 'b');
    struct Case {
        const char* name;
        std::string content_type;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"token", "multipart/form-data; boundary=abc123", "abc123"},
        {"quoted", "multipart/form-data; boundary=\"a b:c\"", "a b:c"},
        {"quoted with escape", R"(multipart/form-data; boundary="a\"b")", "a\"b"},
        {"case of type and name", "Multipart/Form-Data; BOUNDARY=xyz", "xyz"},
        {"among other parameters", "multipart/form-data; charset=utf-8; boundary=q;x=y", "q"},
        {"spaces around", "  multipart/form-data ;  boundary = k ", "k"},
        {"unquoted with = and /", "multipart/form-data; boundary=a=b/c", "a=b/c"},
        {"longest allowed", "multipart/form-data; boundary=" + seventy, seventy},
        {"too long", "multipart/form-data; boundary=" + seventy + "b", std::nullopt},
        {"empty quoted", "multipart/form-data; boundary=\"\"", std::nullopt},
        {"missing", "multipart/form-data", std::nullopt},
        {"other parameter only", "multipart/form-data; charset=utf-8", std::nullopt},
        {"other multipart type", "multipart/mixed; boundary=abc", std::nullopt},
        {"not multipart", "application/json", std::nullopt},
        {"unterminated quote", "multipart/form-data; boundary=\"abc", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(multipart::boundary_from_content_type(c.content_type), c.boundary) << c.name;
    }
}

TEST(MultipartDisposition, NameAndFilename) {
    struct Case {
        const char* name;
        std::string value;
        bool ok;
        std::string type;
        std::optional<std::string> field;
        std::optional<std::string> filename;
    };
    const Case cases[] = {
        {"quoted", R"(form-data; name="file"; filename="a.wav")", true, "form-data", "file", "a.wav"},
        {"unquoted", "form-data; name=file; filename=a.wav", true, "form-data", "file", "a.wav"},
        {"escapes", R"(form-data; name="f\"ile"; filename="C:\\dir\\a.wav")", true, "form-data", "f\"ile",
         "C:\\dir\\a.wav"},
        {"parameter names ignore case", R"(Form-Data; NAME="x"; FileName="y")", true, "form-data", "x", "y"},
        {"value case kept", R"(form-data; name="File")", true, "form-data", "File", std::nullopt},
        {"empty filename", R"(form-data; name="file"; filename="")", true, "form-data", "file", ""},
        {"first of repeated wins", R"(form-data; name="a"; name="b")", true, "form-data", "a", std::nullopt},
        {"semicolon inside quotes", R"(form-data; name="a;b")", true, "form-data", "a;b", std::nullopt},
        {"trailing semicolon", R"(form-data; name="a";)", true, "form-data", "a", std::nullopt},
        {"no name", "form-data", true, "form-data", std::nullopt, std::nullopt},
        {"other type", R"(attachment; filename="a")", true, "attachment", std::nullopt, "a"},
        {"unterminated quote", R"(form-data; name="file)", false, "", std::nullopt, std::nullopt},
        {"escape at end", "form-data; name=\"file\\", false, "", std::nullopt, std::nullopt},
        {"parameter without value", "form-data; name", false, "", std::nullopt, std::nullopt},
        {"garbage after quote", R"(form-data; name="a"b)", false, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = multipart::parse_content_disposition(c.value);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->type, c.type) << c.name;
        EXPECT_EQ(parsed->name, c.field) << c.name;
        EXPECT_EQ(parsed->filename, c.filename) << c.name;
    }
}

struct ReadPart {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::string data;
    bool data_ok = true;
    friend bool operator==(const ReadPart&, const ReadPart&) = default;
};

std::ostream& operator<<(std::ostream& os, const ReadPart& part) {
    return os << "{" << part.name.value_or("<none>") << ", " << part.filename.value_or("<none>") << ", "
              << part.data.size() << " bytes, " << (part.data_ok ? "ok" : "failed") << "}";
}

struct Outcome {
    std::vector<ReadPart> parts;
    Next last = Next::End;
};

// Reads every part with a small output buffer, so parts cross both the
// source's chunks and the reads; a pending answer is asked again, as a
// caller does once its socket has more.
Outcome read_all(multipart::Source& source, std::string_view boundary) {
    multipart::Reader reader(source, boundary);
    Outcome out;
    for (;;) {
        const Next next = reader.next_part();
        if (next == Next::Pending) continue;
        if (next != Next::Part) {
            out.last = next;
            return out;
        }
        ReadPart part{reader.part().name, reader.part().filename, {}};
        char buffer[5];
        for (;;) {
            const std::ptrdiff_t n = reader.read(buffer, sizeof buffer);
            if (n == multipart::pending) continue;
            if (n < 0) {
                part.data_ok = false;
                break;
            }
            if (n == 0) break;
            part.data.append(buffer, static_cast<std::size_t>(n));
        }
        out.parts.push_back(std::move(part));
    }
}

const char* next_name(Next next) {
    switch (next) {
        case Next::Part: return "Part";
        case Next::End: return "End";
        case Next::Error: return "Error";
        case Next::Pending: return "Pending";
    }
    return "?";
}

TEST(MultipartReader, BodiesInEveryChunking) {
    const std::string b = "--XyZzy-42";
    const std::string long_header = "X-Long: " + std::string(multipart::max_header_line, 'h');
    struct Case {
        const char* name;
        std::string body;
        std::vector<ReadPart> parts;
        Next last;
    };
    const std::vector<Case> cases = {
        {"two parts",
         b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nalpha\r\n" + b +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.wav\"\r\n"
             "Content-Type: audio/wav\r\n\r\nRIFF\0\r\ndata\r\n"s +
             b + "--\r\n",
         {{"a", std::nullopt, "alpha"}, {"file", "x.wav", std::string("RIFF\0\r\ndata", 11)}},
         Next::End},
        {"preamble and epilogue",
         "This is the preamble.\r\nIt has lines.\r\n" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" +
             b + "--\r\nepilogue " + b + "\r\nmore",
         {{"a", std::nullopt, "1"}},
         Next::End},
        {"data that nearly holds the delimiter",
         b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XyZzy-4\r\n" + b.substr(2) + "\r\n-" + b +
             "x\r\n" + b + "--",
         {{"a", std::nullopt, "\r\n--XyZzy-4\r\n" + b.substr(2) + "\r\n-" + b + "x"}},
         Next::End},
        {"data of carriage returns and line breaks",
         b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\r\r\n\r\n-\r\n--\r\n--XyZzy\r\r\n" + b + "--",
         {{"a", std::nullopt, "\r\r\r\n\r\n-\r\n--\r\n--XyZzy\r"}},
         Next::End},
        {"empty data and close delimiter without line break",
         b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n" + b + "--",
         {{"a", std::nullopt, ""}},
         Next::End},
        {"transport padding after the boundary",
         b + " \t \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n" + b + "--",
         {{"a", std::nullopt, "v"}},
         Next::End},
        {"folded header line", b + "\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n" + b + "--",
         {{"a", std::nullopt, "v"}},
         Next::End},
        {"part without a disposition", b + "\r\nContent-Type: text/plain\r\n\r\nv\r\n" + b + "--",
         {{std::nullopt, std::nullopt, "v"}},
         Next::End},
        {"part without headers", b + "\r\n\r\nv\r\n" + b + "--", {{std::nullopt, std::nullopt, "v"}}, Next::End},
        {"no parts", b + "--\r\n", {}, Next::End},
        {"empty body", "", {}, Next::Error},
        {"wrong boundary",
         "--other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--other--\r\n", {}, Next::Error},
        {"boundary not at a line start", "x" + b + "\r\n\r\nv\r\n" + b + "--", {}, Next::End},
        {"cut inside data", b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nval",
         {{"a", std::nullopt, "", false}}, Next::Error},
        {"cut inside the closing delimiter", b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nval\r\n--XyZ",
         {{"a", std::nullopt, "", false}}, Next::Error},
        {"cut after a complete part", b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nval\r\n" + b,
         {{"a", std::nullopt, "val"}}, Next::Error},
        {"cut inside headers", b + "\r\nContent-Disposition: form-da", {}, Next::Error},
        {"cut before the blank line", b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n", {}, Next::Error},
        {"text after the boundary", b + "junk\r\n\r\nv\r\n" + b + "--", {}, Next::Error},
        {"bare line feeds", b + "\nContent-Disposition: form-data; name=\"a\"\n\nv\n" + b + "--", {}, Next::Error},
        {"header without colon", b + "\r\nContent-Disposition form-data\r\n\r\nv\r\n" + b + "--", {}, Next::Error},
        {"header line too long", b + "\r\n" + long_header + "\r\n\r\nv\r\n" + b + "--", {}, Next::Error},
        {"NUL in a header", b + "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a" + std::string(1, '\0') +
                                ".wav\"\r\n\r\nv\r\n" + b + "--",
         {}, Next::Error},
        {"malformed disposition", b + "\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n" + b + "--", {},
         Next::Error},
        {"second part malformed",
         b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + b + "\r\nbroken\r\n\r\n2\r\n" + b + "--",
         {{"a", std::nullopt, "1"}}, Next::Error},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {1, 2, 3, 7, 13, 1 << 20}) {
            for (bool pending : {false, true}) {
                ChunkedSource source(c.body, chunk, false, pending);
                const Outcome outcome = read_all(source, test::kBoundary);
                EXPECT_EQ(outcome.parts, c.parts) << c.name << ", chunks of " << chunk << ", pending " << pending;
                EXPECT_STREQ(next_name(outcome.last), next_name(c.last))
                    << c.name << ", chunks of " << chunk << ", pending " << pending;
            }
        }
    }
}

TEST(MultipartReader, ErrorsAreFinalAndExplained) {
    ChunkedSource source("--XyZzy-42\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nval", 4);
    multipart::Reader reader(source, test::kBoundary);
    ASSERT_EQ(reader.next_part(), Next::Part);
    char buffer[64];
    EXPECT_LT(reader.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(reader.detail(), "the body ended inside a part");
    EXPECT_LT(reader.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(reader.next_part(), Next::Error);
}

TEST(MultipartReader, SourceFailureIsAnError) {
    const std::string body = test::form_body({{"a", "value"}});
    ChunkedSource source(body.substr(0, body.size() - 4), 8, /*fail_at_end=*/true);
    const Outcome outcome = read_all(source, test::kBoundary);
    ASSERT_EQ(outcome.parts.size(), 1u);
    EXPECT_EQ(outcome.parts[0].data, "value");
    EXPECT_EQ(outcome.last, Next::Error);
}

TEST(MultipartReader, SkippedPartsAndEpilogueAreNotBuffered) {
    // A part far larger than the reader's buffer, skipped without reading,
    // then a small part behind it.
    const std::string big(5 * multipart::buffer_size + 17, '\r');
    const std::string body = test::form_body({{"skip", big}, {"keep", "tail"}}) + std::string(1 << 20, 'e');
    ChunkedSource source(body, 4096);
    multipart::Reader reader(source, test::kBoundary);
    ASSERT_EQ(reader.next_part(), Next::Part);
    ASSERT_EQ(reader.next_part(), Next::Part);
    EXPECT_EQ(reader.part().name, "keep");
    char buffer[16];
    const std::ptrdiff_t n = reader.read(buffer, sizeof buffer);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buffer, 4), "tail");
    EXPECT_EQ(reader.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(reader.next_part(), Next::End);
    // The epilogue is left in the source.
    EXPECT_LT(source.consumed(), body.size() - (1 << 19));
}

TEST(MultipartReader, HeaderBlockLimit) {
    const std::string b_line = "--XyZzy-42\r\n";
    std::string headers;
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (headers.size() <= multipart::max_header_block) headers += line;
    const std::string body = "--XyZzy-42\r\n" + headers + "\r\nv\r\n--XyZzy-42--";
    for (bool pending : {false, true}) {
        ChunkedSource source(body, 512, false, pending);
        multipart::Reader reader(source, test::kBoundary);
        Next next;
        while ((next = reader.next_part()) == Next::Pending) {
        }
        EXPECT_EQ(next, Next::Error);
        EXPECT_EQ(reader.detail(), "the part headers are too long");
    }
    // A header block that never ends is refused once it is too long to be
    // one, not held while it grows.
    ChunkedSource endless(b_line + std::string(multipart::buffer_size, 'h'), 256);
    multipart::Reader reader(endless, test::kBoundary);
    EXPECT_EQ(reader.next_part(), Next::Error);
    EXPECT_EQ(reader.detail(), "a part header line is too long");
    EXPECT_LT(endless.consumed(), multipart::max_header_block_bytes + 512);
}

}  // namespace
}  // namespace harkwell
