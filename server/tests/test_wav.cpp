#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "test_support.hpp"
#include "wav.hpp"

namespace harkwell {
namespace {

using test::ScopedTmpDir;
using namespace std::string_literals;

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Header {
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    std::optional<std::uint16_t> block_align{};  // default: channels * bits / 8
    std::optional<std::uint32_t> data_size{};    // default: the data's length
    std::uint16_t sub_tag = 1;                 // for tag 0xFFFE
};

std::string chunk(const char* id, const std::string& body) {
    std::string s(id, 4);
    put32(s, static_cast<std::uint32_t>(body.size()));
    s += body;
    if (body.size() % 2 != 0) s += '\0';
    return s;
}

std::string fmt_body(const Header& h) {
    std::string fmt;
    put16(fmt, h.tag);
    put16(fmt, h.channels);
    put32(fmt, h.rate);
    const std::uint16_t align = h.block_align.value_or(static_cast<std::uint16_t>(h.channels * h.bits / 8));
    put32(fmt, h.rate * align);
    put16(fmt, align);
    put16(fmt, h.bits);
    if (h.tag == 0xFFFE) {
        put16(fmt, 22);
        put16(fmt, h.bits);
        put32(fmt, 0x4);
        put16(fmt, h.sub_tag);
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    return fmt;
}

// A whole file: RIFF header, fmt, an optional extra chunk, then data whose
// declared size may differ from what follows it.
std::string wav_file(const Header& h, const std::string& data, const std::string& extra_chunks = {}) {
    std::string body = "WAVE" + chunk("fmt ", fmt_body(h)) + extra_chunks + "data";
    put32(body, h.data_size.value_or(static_cast<std::uint32_t>(data.size())));
    body += data;
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(body.size()));
    return s + body;
}

std::string samples16(std::initializer_list<std::int16_t> values) {
    std::string s;
    for (auto v : values) put16(s, static_cast<std::uint16_t>(v));
    return s;
}

class WavTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& bytes) {
        const auto path = dir_.path() / "in.wav";
        test::write_file(path, bytes);
        return path;
    }
    ScopedTmpDir dir_;
};

TEST_F(WavTest, ScalesEveryWidthByTwoToTheBitsMinusOne) {
    std::string s24, s32, f32, u8;
    for (std::uint32_t v : {0x800000u, 0xFFFFFFu, 0x7FFFFFu}) {
        for (int i = 0; i < 3; ++i) s24 += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    for (std::int32_t v : {INT32_MIN, 1 << 30, INT32_MAX}) put32(s32, static_cast<std::uint32_t>(v));
    for (float v : {0.25f, -0.5f, 3.0f}) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(f32, bits);
    }
    u8 = std::string("\x00\x80\xFF", 3);
    struct Case {
        const char* name;
        Header header;
        std::string data;
        WavSampleFormat format;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"8-bit unsigned", {.bits = 8}, u8, WavSampleFormat::Int, {-1.0f, 0.0f, 127.0f / 128}},
        {"16-bit", {.bits = 16}, samples16({-32768, 0, 16384, 32767}), WavSampleFormat::Int,
         {-1.0f, 0.0f, 0.5f, 32767.0f / 32768}},
        {"24-bit", {.bits = 24}, s24, WavSampleFormat::Int, {-1.0f, -1.0f / 8388608, 8388607.0f / 8388608}},
        // The divisor is a positive 2^31: the largest value reads as +1.0, not -1.0.
        {"32-bit", {.bits = 32}, s32, WavSampleFormat::Int, {-1.0f, 0.5f, 1.0f}},
        {"32-bit float", {.tag = 3, .bits = 32}, f32, WavSampleFormat::Float, {0.25f, -0.5f, 3.0f}},
        {"extensible 16-bit", {.tag = 0xFFFE, .bits = 16}, samples16({16384}), WavSampleFormat::Int, {0.5f}},
        {"extensible float", {.tag = 0xFFFE, .bits = 32, .sub_tag = 3}, f32, WavSampleFormat::Float,
         {0.25f, -0.5f, 3.0f}},
        {"stereo interleaved", {.channels = 2, .rate = 44100, .bits = 16}, samples16({16384, -16384}),
         WavSampleFormat::Int, {0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        auto audio = read_wav(write(wav_file(c.header, c.data)), MissingSamples::Fail);
        ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error();
        EXPECT_EQ(audio->spec.bits_per_sample, c.header.bits) << c.name;
        EXPECT_EQ(audio->spec.channels, c.header.channels) << c.name;
        EXPECT_EQ(audio->spec.sample_rate, c.header.rate) << c.name;
        EXPECT_EQ(audio->spec.format, c.format) << c.name;
        EXPECT_EQ(audio->samples, c.expected) << c.name;
    }
}

TEST_F(WavTest, SkipsUnknownChunksAndOddPadding) {
    const std::string list = chunk("LIST", "abc") + chunk("junk", std::string(1000, 'x'));
    auto audio = read_wav(write(wav_file({}, samples16({16384}), list)), MissingSamples::Fail);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->samples, std::vector<float>{0.5f});
}

TEST_F(WavTest, MissingSamplesAreLeftOutOrFailByTheCallersRule) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<float> kept;
    };
    const std::string three = samples16({16384, -16384, 8192});
    const Case cases[] = {
        // Cut inside the fourth sample: one byte of it is there.
        {"cut inside a sample", wav_file({.data_size = 8}, three + "\x01"), {0.5f, -0.5f, 0.25f}},
        {"cut between samples", wav_file({.data_size = 8}, three), {0.5f, -0.5f, 0.25f}},
        {"24-bit cut inside a sample", wav_file({.bits = 24, .data_size = 6}, std::string("\x00\x00\x40\x00", 4)),
         {0.5f}},
    };
    for (const Case& c : cases) {
        const auto path = write(c.file);
        auto skipped = read_wav(path, MissingSamples::Skip);
        ASSERT_TRUE(skipped.has_value()) << c.name << ": " << skipped.error();
        EXPECT_EQ(skipped->samples, c.kept) << c.name;
        auto failed = read_wav(path, MissingSamples::Fail);
        EXPECT_FALSE(failed.has_value()) << c.name;
    }
}

TEST_F(WavTest, MalformedOrHostileHeadersAreErrors) {
    std::string fmt_huge = "RIFF";
    put32(fmt_huge, 100);
    fmt_huge += "WAVEfmt ";
    put32(fmt_huge, 0xFFFFFFF0u);
    fmt_huge += fmt_body({});
    std::string riff_only = "RIFF";
    put32(riff_only, 4);
    riff_only += "WAVE";
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"not RIFF", "ID3\x03 and then some bytes of an mp3"},
        {"RIFF but not WAVE", "RIFF\x04\x00\x00\x00"s + "AVI "},
        {"no chunks", riff_only},
        {"fmt size beyond the file", fmt_huge},
        {"chunk size beyond the file", "RIFF\x00\x00\x00\x00WAVEjunk\xF0\xFF\xFF\xFF"s + std::string(8, 'x')},
        {"data before fmt", "RIFF\x00\x00\x00\x00WAVEdata\x02\x00\x00\x00\x01\x02"s},
        {"fmt too short", "RIFF\x00\x00\x00\x00WAVE"s + chunk("fmt ", "\x01\x00\x01\x00"s) + chunk("data", "ab")},
        {"12-bit integers", wav_file({.bits = 12, .block_align = 2}, "ab")},
        {"64-bit float", wav_file({.tag = 3, .bits = 64}, std::string(8, '\0'))},
        {"ADPCM", wav_file({.tag = 2, .bits = 4, .block_align = 1}, "ab")},
        {"zero channels", wav_file({.channels = 0, .block_align = 2}, "ab")},
        {"block align mismatch", wav_file({.channels = 2, .block_align = 2}, "abcd")},
        {"no data chunk", "RIFF\x00\x00\x00\x00WAVE"s + chunk("fmt ", fmt_body({}))},
    };
    for (const Case& c : cases) {
        for (MissingSamples rule : {MissingSamples::Skip, MissingSamples::Fail}) {
            auto audio = read_wav(write(c.file), rule);
            EXPECT_FALSE(audio.has_value()) << c.name;
        }
    }
    EXPECT_FALSE(read_wav(dir_.path() / "missing.wav", MissingSamples::Skip).has_value());
    EXPECT_FALSE(read_wav(dir_.path(), MissingSamples::Skip).has_value());
}

TEST_F(WavTest, DataSizeClaimingGigabytesAllocatesOnlyWhatTheFileHolds) {
    const auto path = write(wav_file({.data_size = 0xFFFFFFFEu}, samples16({16384, 8192})));
    auto audio = read_wav(path, MissingSamples::Skip);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_LT(audio->samples.capacity(), 1024u);
    EXPECT_FALSE(read_wav(path, MissingSamples::Fail).has_value());
}

TEST_F(WavTest, ReadsWhatFfmpegWritesInEveryCodec) {
    const auto reference = dir_.path() / "ref.wav";
    test::make_tone(reference, 0.5, 16000, 1, {"-c:a", "pcm_f32le"});
    auto ref = read_wav(reference, MissingSamples::Fail);
    ASSERT_TRUE(ref.has_value()) << ref.error();
    ASSERT_EQ(ref->samples.size(), 8000u);
    struct Case {
        const char* codec;
        float tolerance;
    };
    const Case cases[] = {{"pcm_u8", 1.0f / 64}, {"pcm_s16le", 1e-4f}, {"pcm_s24le", 1e-6f}, {"pcm_s32le", 1e-6f}};
    for (const Case& c : cases) {
        const auto path = dir_.path() / (std::string(c.codec) + ".wav");
        test::make_tone(path, 0.5, 16000, 1, {"-c:a", c.codec});
        auto audio = read_wav(path, MissingSamples::Fail);
        ASSERT_TRUE(audio.has_value()) << c.codec << ": " << audio.error();
        ASSERT_EQ(audio->samples.size(), ref->samples.size()) << c.codec;
        float worst = 0.0f;
        for (std::size_t i = 0; i < audio->samples.size(); ++i) {
            worst = std::max(worst, std::abs(audio->samples[i] - ref->samples[i]));
        }
        EXPECT_LT(worst, c.tolerance) << c.codec;
    }
}

TEST_F(WavTest, BlockReadsGiveTheWholeFilesSamples) {
    // 24-bit stereo over several of the reader's 1 MiB blocks, so that blocks
    // and the caller's reads both end inside sample groups.
    std::string data;
    const std::size_t count = 2 * 400001;
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>((i * 2654435761u) & 0xFFFFFFu);
        for (int b = 0; b < 3; ++b) data += static_cast<char>((v >> (8 * b)) & 0xFF);
    }
    const auto path = write(wav_file({.channels = 2, .bits = 24}, data));
    auto whole = read_wav(path, MissingSamples::Fail);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_EQ(whole->samples.size(), count);

    auto reader = WavReader::open(path, MissingSamples::Fail);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader->announced(), count);
    EXPECT_EQ(reader->present(), count);
    EXPECT_EQ(reader->spec().channels, 2u);
    std::vector<float> blocks;
    const std::size_t sizes[] = {1, 7, 65536, 349525, 3};
    for (std::size_t turn = 0;; ++turn) {
        std::vector<float> out(sizes[turn % std::size(sizes)]);
        auto got = reader->read(out);
        ASSERT_TRUE(got.has_value()) << got.error();
        if (*got == 0) break;
        ASSERT_TRUE(*got == out.size() || blocks.size() + *got == count) << "a short read before the end";
        blocks.insert(blocks.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    EXPECT_EQ(blocks, whole->samples);
}

TEST_F(WavTest, AReaderFailsOnMissingSamplesAtOpenOrWhenTheFileShrinks) {
    const auto cut = write(wav_file({.data_size = 8}, samples16({16384, -16384, 8192})));
    auto refused = WavReader::open(cut, MissingSamples::Fail);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "file ends before sample 4 of 4 (truncated data chunk)");
    auto skipping = WavReader::open(cut, MissingSamples::Skip);
    ASSERT_TRUE(skipping.has_value()) << skipping.error();
    EXPECT_EQ(skipping->present(), 3u);
    std::vector<float> out(8);
    EXPECT_EQ(skipping->read(out), 3u);
    EXPECT_EQ(skipping->read(out), 0u);

    // Whole at open, cut while being read: the read that meets the end fails.
    const auto path = dir_.path() / "shrinks.wav";
    test::write_file(path, wav_file({}, samples16({16384, -16384, 8192, 4096})));
    auto reader = WavReader::open(path, MissingSamples::Fail);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    std::vector<float> one(1);
    EXPECT_EQ(reader->read(one), 1u);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
    auto failed = reader->read(out);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "file ends before sample 3 of 4 (truncated data chunk)");
}

// An RF64 file: the 32-bit sizes say 0xFFFFFFFF and the ds64 chunk holds the
// real ones, as ffmpeg writes a conversion that grows past 4 GiB.
std::string rf64_file(const std::string& data, std::uint64_t ds64_data_size, bool with_ds64 = true) {
    std::string ds64;
    const std::uint64_t riff_size = 4 + 8 + 28 + 8 + 16 + 8 + data.size();
    put32(ds64, static_cast<std::uint32_t>(riff_size));
    put32(ds64, static_cast<std::uint32_t>(riff_size >> 32));
    put32(ds64, static_cast<std::uint32_t>(ds64_data_size));
    put32(ds64, static_cast<std::uint32_t>(ds64_data_size >> 32));
    put32(ds64, static_cast<std::uint32_t>(data.size() / 2));  // sample count
    put32(ds64, 0);
    put32(ds64, 0);                                            // no table
    std::string body = "WAVE" + (with_ds64 ? chunk("ds64", ds64) : std::string()) + chunk("fmt ", fmt_body({})) + "data";
    put32(body, 0xFFFFFFFFu);
    body += data;
    std::string s = "RF64";
    put32(s, 0xFFFFFFFFu);
    return s + body;
}

TEST_F(WavTest, ReadsRf64BySizesInItsDs64Chunk) {
    const std::string data = samples16({100, -200, 300, -400});
    auto audio = read_wav(write(rf64_file(data, data.size())), MissingSamples::Fail);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    ASSERT_EQ(audio->samples.size(), 4u);
    EXPECT_FLOAT_EQ(audio->samples[3], -400.0f / 32768.0f);

    // The ds64 size rules, not the 0xFFFFFFFF of the data chunk.
    audio = read_wav(write(rf64_file(data, 4)), MissingSamples::Fail);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->samples.size(), 2u);
    EXPECT_FALSE(read_wav(write(rf64_file(data, 1ull << 40)), MissingSamples::Fail).has_value());
    EXPECT_FALSE(read_wav(write(rf64_file(data, data.size(), false)), MissingSamples::Skip).has_value());

    // What ffmpeg writes as RF64 reads as its plain WAV does.
    const auto plain = dir_.path() / "plain.wav";
    const auto rf64 = dir_.path() / "rf64.wav";
    test::make_tone(plain, 0.5, 16000, 1);
    test::make_tone(rf64, 0.5, 16000, 1, {"-rf64", "always"});
    std::string magic(4, '\0');
    std::ifstream(rf64, std::ios::binary).read(magic.data(), 4);
    ASSERT_EQ(magic, "RF64");
    auto from_plain = read_wav(plain, MissingSamples::Fail);
    auto from_rf64 = read_wav(rf64, MissingSamples::Fail);
    ASSERT_TRUE(from_plain.has_value() && from_rf64.has_value());
    EXPECT_EQ(from_rf64->samples, from_plain->samples);
    EXPECT_EQ(from_rf64->spec.sample_rate, 16000u);
}

}  // namespace
}  // namespace harkwell
