// Sound to text through the tone-driven test model: features, encoder,
// decoder and timing together. Expectations come from the recipe in
// tdt_synth.hpp only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tdt_synth.hpp"
#include "wrenlet/model_tdt.hpp"
#include "wrenlet/timestamps.hpp"

namespace wrenlet {
namespace {

namespace fs = std::filesystem;
namespace synth = tdt_synth;

const fs::path kModels = WRENLET_TEST_MODELS;
constexpr float kOneFrame = 0.08f;

const std::vector<synth::Tone> kSpeech{
    {"\u2581Hello", 0.16, 0.32}, {",", 0.48, 0.08}, {"\u2581world", 0.64, 0.40}, {".", 1.12, 0.16},
    {"\u2581in", 1.60, 0.24},    {"2", 1.84, 0.16}, {"0", 2.00, 0.08},          {"2", 2.16, 0.16},
    {"4", 2.32, 0.40},           {"\u2581don", 3.20, 0.30}, {"'", 3.52, 0.08}, {"t", 3.60, 0.20},
    {"?", 4.00, 0.10}};

struct Item {
    std::string text;
    float start, end;
};

class Transcribe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto tdt = load_tdt_model(kModels / "tdt");
        ASSERT_TRUE(tdt) << tdt.error().display();
        model_ = new ParakeetTDT(std::move(*tdt));
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }

    static void expect_items(const std::vector<TimedToken>& got, const std::vector<Item>& expected,
                             const char* name) {
        ASSERT_EQ(got.size(), expected.size()) << name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, expected[i].text) << name << " item " << i;
            EXPECT_NEAR(got[i].start, expected[i].start, kOneFrame) << name << " item " << i;
            EXPECT_NEAR(got[i].end, expected[i].end, kOneFrame) << name << " item " << i;
        }
    }

    static inline ParakeetTDT* model_ = nullptr;
};

TEST_F(Transcribe, TonesGiveThePredictedTranscript) {
    struct Case {
        const char* name;
        std::optional<TimestampMode> mode;
        std::string text;
        std::vector<Item> items;
    };
    const Case cases[] = {
        {"words", TimestampMode::Words, "Hello, world. in 2024 don't?",
         {{"Hello", 0.16f, 0.48f}, {",", 0.48f, 0.56f}, {"world", 0.64f, 0.96f}, {".", 1.12f, 1.28f},
          {"in", 1.60f, 1.84f}, {"2024", 1.84f, 2.64f}, {"don't", 3.20f, 3.84f}, {"?", 4.00f, 4.08f}}},
        {"sentences", TimestampMode::Sentences, "Hello, world. in 2024 don't?",
         {{"Hello, world.", 0.16f, 1.28f}, {"in 2024 don't?", 1.60f, 4.08f}}},
        {"no mode means tokens", std::nullopt, "Hello, world. in 2024 don't?",
         {{" Hello", 0.16f, 0.48f}, {",", 0.48f, 0.56f}, {" world", 0.64f, 0.96f}, {".", 1.12f, 1.28f},
          {" in", 1.60f, 1.84f}, {" 2", 1.84f, 2.00f}, {"0", 2.00f, 2.08f}, {"2", 2.16f, 2.32f},
          {"4", 2.32f, 2.64f}, {" don", 3.20f, 3.52f}, {"'", 3.52f, 3.60f}, {"t", 3.60f, 3.84f},
          {"?", 4.00f, 4.08f}}},
    };
    for (const Case& c : cases) {
        auto transcript = model_->transcribe_samples(synth::synthesise(kSpeech), synth::kSampleRate, 1, c.mode);
        ASSERT_TRUE(transcript) << c.name << ": " << transcript.error().display();
        EXPECT_EQ(transcript->text, c.text) << c.name;
        expect_items(transcript->items, c.items, c.name);
    }
}

TEST_F(Transcribe, TokenTimesFollowTheRecipe) {
    const auto predicted = synth::predict(kSpeech);
    auto transcript =
        model_->transcribe_samples(synth::synthesise(kSpeech), synth::kSampleRate, 1, TimestampMode::Tokens);
    ASSERT_TRUE(transcript) << transcript.error().display();
    ASSERT_EQ(transcript->items.size(), predicted.size());
    for (std::size_t i = 0; i < predicted.size(); ++i) {
        EXPECT_NEAR(transcript->items[i].start, predicted[i].start, kOneFrame) << i;
        EXPECT_NEAR(transcript->items[i].end, predicted[i].end, kOneFrame) << i;
    }
}

TEST_F(Transcribe, StereoIsDownmixed) {
    const auto mono = synth::synthesise({{"\u2581the", 0.24, 0.24}, {"\u2581quick", 0.56, 0.32},
                                         {"\u2581brown", 0.96, 0.16}, {"\u2581fox", 1.20, 0.40}});
    std::vector<float> stereo;
    for (float sample : mono) stereo.insert(stereo.end(), {sample, sample});
    auto transcript = model_->transcribe_samples(std::move(stereo), synth::kSampleRate, 2, TimestampMode::Words);
    ASSERT_TRUE(transcript) << transcript.error().display();
    EXPECT_EQ(transcript->text, "the quick brown fox");
    expect_items(transcript->items, {{"the", 0.24f, 0.48f}, {"quick", 0.56f, 0.88f}, {"brown", 0.96f, 1.12f},
                                     {"fox", 1.20f, 1.52f}},
                 "stereo");
}

TEST_F(Transcribe, UnknownTokenIsKept) {
    auto transcript = model_->transcribe_samples(synth::synthesise({{"<unk>", 0.16, 0.16}, {"\u2581the", 0.48, 0.16}}),
                                                 synth::kSampleRate, 1, TimestampMode::Words);
    ASSERT_TRUE(transcript) << transcript.error().display();
    EXPECT_EQ(transcript->text, "<unk> the");
}

TEST_F(Transcribe, TooShortForOneFrameIsEmpty) {
    for (std::size_t samples : {0u, 159u}) {
        auto transcript =
            model_->transcribe_samples(std::vector<float>(samples, 0.1f), synth::kSampleRate, 1, TimestampMode::Words);
        ASSERT_TRUE(transcript) << samples << ": " << transcript.error().display();
        EXPECT_EQ(transcript->text, "") << samples;
        EXPECT_TRUE(transcript->items.empty()) << samples;
    }
}

TEST_F(Transcribe, WrongRateIsAnAudioError) {
    auto transcript = model_->transcribe_samples(synth::synthesise(kSpeech), 44100, 1, TimestampMode::Words);
    ASSERT_FALSE(transcript);
    EXPECT_EQ(transcript.error(),
              Error::audio("Audio sample rate 44100 doesn't match expected 16000. Please resample your audio first."));
}

TEST(TdtSynth, TableMatchesTheModelVocabulary) {
    auto tdt = load_tdt_model(kModels / "tdt");
    ASSERT_TRUE(tdt) << tdt.error().display();
    ASSERT_EQ(tdt->vocab.tokens.size(), synth::kVocabSize);
    for (std::size_t i = 0; i < synth::kTokens.size(); ++i) EXPECT_EQ(tdt->vocab.tokens[i], synth::kTokens[i]) << i;
    EXPECT_EQ(tdt->vocab.tokens.back(), "<blk>");
}

}  // namespace
}  // namespace wrenlet
