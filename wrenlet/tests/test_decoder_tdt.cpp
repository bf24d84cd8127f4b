#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "wrenlet/model_tdt.hpp"

namespace wrenlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

const fs::path kModels = WRENLET_TEST_MODELS;
const fs::path kEcho = kModels / "tdt_echo";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Session open(const fs::path& path) {
    auto session = ModelConfig{}.build_session(path);
    EXPECT_TRUE(session) << path << ": " << (session ? "" : session.error().display());
    return session ? std::move(*session) : Session{};
}

// One encoder frame for the echo joint, which computes
// logits = base + h * per_h + last * per_last + c * per_c
// with h and c element 0 of the held states (h counts state updates, c
// counts them twice) and last the previous token.
struct EchoFrame {
    std::map<std::size_t, float> base, per_h, per_last, per_c;
};

// Encoder output [1, 4L, T'] of echo frames with L logits each.
Array3 echo_frames(std::size_t logits, const std::vector<EchoFrame>& frames) {
    Array3 out;
    out.dims = {1, 4 * logits, frames.size()};
    out.data.assign(4 * logits * frames.size(), 0.0f);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        const std::map<std::size_t, float>* rows[] = {&frames[t].base, &frames[t].per_h, &frames[t].per_last,
                                                      &frames[t].per_c};
        for (std::size_t r = 0; r < 4; ++r)
            for (const auto& [index, value] : *rows[r]) out.data[(r * logits + index) * frames.size() + t] = value;
    }
    return out;
}

ParakeetTDTModel echo_model(std::uint64_t vocab_size, const char* joint = "echo.onnx") {
    ParakeetTDTModel model;
    model.decoder_joint = open(kEcho / joint);
    model.vocab_size = vocab_size;
    return model;
}

// V = 10, blank 9, durations at 10..14.
constexpr std::size_t kV = 10;
constexpr std::size_t kBlank = kV - 1;
constexpr std::size_t kL = kV + 5;
std::size_t dur(std::size_t d) { return kV + d; }

EchoFrame blank_frame(std::size_t duration = 1) { return {{{kBlank, 1.0f}, {dur(duration), 1.0f}}, {}, {}, {}}; }
EchoFrame token_frame(std::size_t token, std::size_t duration) {
    return {{{token, 1.0f}, {dur(duration), 1.0f}}, {}, {}, {}};
}

struct Expected {
    std::vector<std::uint64_t> ids, frames, durations;
};

TEST(DecodeFrames, ChosenLogitSequences) {
    struct Case {
        const char* name;
        std::size_t vocab_size;
        std::size_t logits;
        std::vector<EchoFrame> frames;
        Expected expected;
    };
    std::vector<EchoFrame> blank_jump(9, blank_frame());
    blank_jump[5] = blank_frame(3);
    blank_jump[6] = token_frame(1, 1);  // skipped by the jump
    blank_jump[7] = token_frame(1, 1);
    // Frame 8 reveals what the jump kept: token 2 scores last (9 while last
    // is the blank) against 8.5 for token 4, and token 3 wins once h > 0.
    blank_jump[8] = {{{4, kBlank - 0.5f}, {dur(1), 1.0f}}, {{3, 100.0f}}, {{2, 1.0f}}, {}};

    std::vector<EchoFrame> ten_then_advance(7, blank_frame());
    ten_then_advance[5] = token_frame(1, 0);
    // After ten updates h = 10 and c = 20: token 6 scores 20 - 9.5, token 5
    // scores 10, the blank 9.5.
    ten_then_advance[6] = {{{kBlank, 9.5f}, {6, -9.5f}, {dur(1), 1.0f}}, {{5, 1.0f}}, {}, {{6, 1.0f}}};

    const Case cases[] = {
        {"equal maxima: the later token", kV, kL,
         {{{{3, 5.0f}, {7, 5.0f}, {dur(1), 1.0f}}, {}, {}, {}}, blank_frame()},
         {{7}, {0}, {1}}},
        {"equal duration maxima: the later duration", kV, kL,
         {{{{2, 1.0f}, {dur(0), 0.1f}, {dur(1), 0.9f}, {dur(2), 0.9f}, {dur(3), 0.2f}}, {}, {}, {}}, blank_frame(),
          blank_frame()},
         {{2}, {0}, {2}}},
        {"nan hands the lead to the next value", kV, kL,
         {{{{0, 3.0f}, {1, kNaN}, {2, 1.0f}, {3, 0.5f}, {kBlank, -10.0f}, {dur(1), 1.0f}}, {}, {}, {}}},
         {{2}, {0}, {1}}},
        {"blank with duration 3 keeps states and last", kV, kL, blank_jump, {{2}, {8}, {1}}},
        {"ten zero-duration tokens, then the next frame", kV, kL, ten_then_advance,
         {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
        {"duration past the end still records the token", kV, kL,
         {blank_frame(), token_frame(4, 4), token_frame(5, 1)},
         {{4}, {1}, {4}}},
        {"no duration logits: ten per frame, blanks advance", kV, kV,
         {{{{1, 1.0f}}, {}, {}, {}}, {{{kBlank, 1.0f}}, {}, {}, {}}, {{{2, 1.0f}, {kBlank, 1.0f}}, {}, {}, {}}},
         {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"one duration logit counts as none", kV, kV + 1,
         {{{{1, 1.0f}, {kV, 5.0f}}, {}, {}, {}}},
         {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"logits shorter than the table", kV, 4, {{{{2, 1.0f}}, {}, {}, {}}},
         {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"no logits at all: blank", kV, 0, {{}, {}}, {}},
        {"single-entry table: everything is blank", 1, 6, {{{{0, 1.0f}, {3, 1.0f}}, {}, {}, {}}}, {}},
    };
    for (const Case& c : cases) {
        const ParakeetTDTModel model = echo_model(c.vocab_size);
        auto decoded = model.decode_frames(echo_frames(c.logits, c.frames));
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
        EXPECT_THAT(decoded->ids, ElementsAreArray(c.expected.ids)) << c.name;
        EXPECT_THAT(decoded->frames, ElementsAreArray(c.expected.frames)) << c.name;
        EXPECT_THAT(decoded->durations, ElementsAreArray(c.expected.durations)) << c.name;
    }
}

TEST(DecodeFrames, StateThatIsNotFloatStaysAsItIs) {
    // Token 3 wins once h > 0, token 4 once c > 0; h never changes here.
    const EchoFrame frame{{{1, 1.0f}, {dur(0), 1.0f}}, {{3, 100.0f}}, {}, {{4, 10.0f}}};
    const ParakeetTDTModel model = echo_model(kV, "echo_int_state.onnx");
    auto decoded = model.decode_frames(echo_frames(kL, {frame}));
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_THAT(decoded->ids, ElementsAreArray({1, 4, 4, 4, 4, 4, 4, 4, 4, 4}));
}

TEST(DecodeFrames, NoFramesRunsNoDecoder) {
    // This joint lacks "outputs", so any run would fail.
    const ParakeetTDTModel model = echo_model(kV, "echo_no_logits.onnx");
    Array3 empty;
    empty.dims = {1, 4 * kL, 0};
    auto decoded = model.decode_frames(empty);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_TRUE(decoded->ids.empty());
    EXPECT_TRUE(decoded->frames.empty());
    EXPECT_TRUE(decoded->durations.empty());
}

TEST(DecodeFrames, BadModelsAndInputsAreErrors) {
    struct Case {
        const char* name;
        const char* joint;
        std::uint64_t vocab_size;
        Array3 frames;
        ErrorKind kind;
        std::string cause_prefix;
    };
    const Array3 one_token = echo_frames(kL, {token_frame(1, 1)});
    Array3 short_data = one_token;
    short_data.data.resize(10);
    Array3 no_batch = one_token;
    no_batch.dims[0] = 0;
    const Case cases[] = {
        {"logits not float", "echo_int_logits.onnx", kV, one_token, ErrorKind::Model,
         "Failed to extract logits: Cannot extract a tensor of f32 from a tensor of i64"},
        {"no logits output", "echo_no_logits.onnx", kV, one_token, ErrorKind::Model,
         "The decoder_joint network has no output \"outputs\""},
        {"no state output", "echo_no_state.onnx", kV, one_token, ErrorKind::Model,
         "The decoder_joint network has no output \"output_states_2\""},
        {"state of two dimensions", "echo_flat_state.onnx", kV, one_token, ErrorKind::Model,
         "Failed to update state_h: shape [2, 640] has fewer than three dimensions"},
        {"state larger than its first three dimensions", "echo_big_state.onnx", kV, one_token, ErrorKind::Model,
         "Failed to update state_h: 2560 elements do not fit the shape [2, 1, 640]"},
        {"empty token table", "echo.onnx", 0, one_token, ErrorKind::Model, "Failed to create targets: "},
        {"frames shorter than their shape", "echo.onnx", kV, short_data, ErrorKind::Model,
         "Failed to reshape frame: "},
        {"no batch", "echo.onnx", kV, no_batch, ErrorKind::Model, "Failed to reshape frame: "},
        {"frame width the joint rejects", "../tdt/decoder_joint-model.onnx", 18, one_token, ErrorKind::OnnxRuntime,
         ""},
    };
    for (const Case& c : cases) {
        const ParakeetTDTModel model = echo_model(c.vocab_size, c.joint);
        auto decoded = model.decode_frames(c.frames);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().kind(), c.kind) << c.name << ": " << decoded.error().display();
        EXPECT_THAT(decoded.error().cause(), StartsWith(c.cause_prefix)) << c.name;
    }
}

TEST(RunEncoder, BadEncodersAreModelErrors) {
    struct Case {
        const char* name;
        const char* encoder;
        std::string cause;
    };
    const Case cases[] = {
        {"outputs of two dimensions", "enc_2d.onnx", "Expected 3D tensor for encoder output, got shape: [128, 2]"},
        {"empty lengths", "enc_empty_lengths.onnx", "Empty tensor for encoder lengths"},
        {"no lengths", "enc_no_lengths.onnx", "The encoder network has no output \"encoded_lengths\""},
    };
    for (const Case& c : cases) {
        ParakeetTDTModel model;
        model.encoder = open(kEcho / c.encoder);
        model.vocab_size = kV;
        auto decoded = model.run_tdt_greedy(Matrix(12, 128));
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), Error::model(c.cause)) << c.name;
    }
    ParakeetTDTModel model;
    model.encoder = open(kEcho / "enc_2d.onnx");
    Matrix ragged(4, 128);
    ragged.data.resize(100);
    auto decoded = model.run_tdt_greedy(std::move(ragged));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Model);
    EXPECT_THAT(decoded.error().cause(), StartsWith("Failed to reshape encoder input: "));
}

// The tone models on hand-made features: token k's detector bands read +1
// during its frames and -1 elsewhere, as normalised features of a tone do.
class ToneModel : public ::testing::Test {
protected:
    static constexpr std::size_t kTokens = 17;
    static inline const std::vector<std::vector<std::size_t>> kBands = {
        {11, 12, 13, 14}, {25, 26, 27, 28, 29}, {40, 41, 42, 43}, {53, 54, 55}, {63, 64, 65}, {71, 72},
        {77, 78, 79}, {82, 83}, {87, 88}, {92, 93}, {96, 97}, {101, 102}, {106, 107}, {111}, {115, 116},
        {120, 121}, {125, 126}};

    void SetUp() override {
        auto tdt = load_tdt_model(kModels / "tdt");
        ASSERT_TRUE(tdt) << tdt.error().display();
        model_ = std::move(tdt->model);
    }

    struct Span {
        std::size_t token, first, count;  // in encoder frames
    };
    static Matrix features(std::size_t feature_frames, const std::vector<Span>& spans) {
        Matrix m(feature_frames, 128);
        for (std::size_t k = 0; k < kTokens; ++k)
            for (std::size_t t = 0; t < feature_frames; ++t)
                for (std::size_t band : kBands[k]) m.at(t, band) = -1.0f;
        for (const Span& s : spans)
            for (std::size_t t = 8 * s.first; t < std::min(feature_frames, 8 * (s.first + s.count)); ++t)
                for (std::size_t band : kBands[s.token]) m.at(t, band) = 1.0f;
        return m;
    }

    ParakeetTDTModel model_;
};

TEST_F(ToneModel, OnsetsBecomeTokensWithTheirDurations) {
    struct Case {
        const char* name;
        std::size_t feature_frames;
        std::vector<Span> spans;
        Expected expected;
    };
    const Case cases[] = {
        {"one token", 80, {{3, 2, 3}}, {{3}, {2}, {3}}},
        {"long token capped at four frames", 120, {{5, 1, 7}}, {{5}, {1}, {4}}},
        {"adjacent tokens", 120, {{1, 0, 2}, {2, 2, 1}, {16, 3, 3}}, {{1, 2, 16}, {0, 2, 3}, {2, 1, 3}}},
        {"same token after a gap", 120, {{7, 1, 2}, {7, 4, 2}}, {{7, 7}, {1, 4}, {2, 2}}},
        {"all tokens at once is a blank", 80, {{0, 2, 3}, {1, 2, 3}, {2, 2, 3}, {3, 2, 3}, {4, 2, 3}}, {}},
        {"partial last group", 83, {{9, 10, 1}}, {{9}, {10}, {1}}},
        {"no feature frames", 0, {}, {}},
    };
    for (const Case& c : cases) {
        auto decoded = model_.run_tdt_greedy(features(c.feature_frames, c.spans));
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
        EXPECT_THAT(decoded->ids, ElementsAreArray(c.expected.ids)) << c.name;
        EXPECT_THAT(decoded->frames, ElementsAreArray(c.expected.frames)) << c.name;
        EXPECT_THAT(decoded->durations, ElementsAreArray(c.expected.durations)) << c.name;
    }
}

TEST_F(ToneModel, EncoderIsAFourBitQuantisedGraph) {
    // The shipped transcription model is a 4-bit repackaging; the passing
    // decoding tests above show the runtime runs the contrib operator.
    std::ifstream in(kModels / "tdt" / "encoder-model.onnx", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("MatMulNBits"), std::string::npos);
    EXPECT_NE(bytes.find("com.microsoft"), std::string::npos);
}

TEST_F(ToneModel, EncoderFramesAreCeilOfFeatureFramesOverEight) {
    for (std::size_t frames : {1u, 7u, 8u, 9u, 800u}) {
        auto encoded = model_.run_encoder(features(frames, {}));
        ASSERT_TRUE(encoded) << frames << ": " << encoded.error().display();
        EXPECT_EQ(encoded->dims[0], 1u);
        EXPECT_EQ(encoded->dims[1], 4 * kTokens);
        EXPECT_EQ(encoded->dims[2], (frames + 7) / 8) << frames;
    }
}

}  // namespace
}  // namespace wrenlet
