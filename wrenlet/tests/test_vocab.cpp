#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "wrenlet/model_tdt.hpp"
#include "wrenlet/vocab.hpp"

namespace wrenlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

const fs::path kModels = WRENLET_TEST_MODELS;

// A scratch directory removed after the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "wrenlet-vocab-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

    fs::path write(const std::string& name, const std::string& content) const {
        const fs::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    fs::path path_;
};

TEST(LoadVocabulary, LinesToTable) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> tokens;
    };
    const std::string marker = "\xE2\x96\x81";
    const Case cases[] = {
        {"plain", marker + "the 0\nx 1\n", {marker + "the", "x"}},
        {"crlf reads as lf", marker + "the 0\r\nx 1\r\n", {marker + "the", "x"}},
        {"last line without lf", "a 0\nb 1", {"a", "b"}},
        {"gaps hold empty texts", "a 0\nb 1\nc 5\n", {"a", "b", "", "", "", "c"}},
        {"later line wins", "a 0\nb 0\n", {"b"}},
        {"two spaces skipped", "x  7\na 0\n", {"a"}},
        {"empty text", " 7\n", {"", "", "", "", "", "", "", ""}},
        {"plus sign", "x +7\n", {"", "", "", "", "", "", "", "x"}},
        {"trailing space skipped", "x 7 \na 0\n", {"a"}},
        {"no space skipped", "x7\n\na 0\n", {"a"}},
        {"tab skipped", "x\t7\na 0\n", {"a"}},
        {"empty file", "", {}},
        {"line longer than the read buffer", std::string(10000, 'y') + " 0\n", {std::string(10000, 'y')}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto vocab = load_vocabulary(dir.write("vocab.txt", c.content));
        ASSERT_TRUE(vocab) << c.name << ": " << vocab.error().display();
        EXPECT_THAT(vocab->tokens, ElementsAreArray(c.tokens)) << c.name;
    }
}

TEST(LoadVocabulary, Failures) {
    struct Case {
        const char* name;
        std::string content;
        const char* cause;
    };
    const Case cases[] = {
        {"minus sign", "a 0\nx -1\n", "Invalid token ID in vocab: invalid digit found in string"},
        {"empty id", "x \n", "Invalid token ID in vocab: cannot parse integer from empty string"},
        {"lone plus", "x +\n", "Invalid token ID in vocab: invalid digit found in string"},
        {"letter in id", "x 1a\n", "Invalid token ID in vocab: invalid digit found in string"},
        {"carriage return inside", "x 1\r2\n", "Invalid token ID in vocab: invalid digit found in string"},
        {"carriage return without a line feed after it", "a 0\r\nx 1\r",
         "Invalid token ID in vocab: invalid digit found in string"},
        {"above 64 bits", "x 18446744073709551616\n",
         "Invalid token ID in vocab: number too large to fit in target type"},
        {"bad utf-8", "a 0\n\xC3\x28 1\n", "Failed to read vocab file: stream did not contain valid UTF-8"},
        {"surrogate", "\xED\xA0\x80 1\n", "Failed to read vocab file: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto vocab = load_vocabulary(dir.write("vocab.txt", c.content));
        ASSERT_FALSE(vocab) << c.name;
        EXPECT_EQ(vocab.error().kind(), ErrorKind::Config) << c.name;
        EXPECT_EQ(vocab.error().cause(), c.cause) << c.name;
    }
}

TEST(LoadVocabulary, HugeIdFailsInsteadOfExhaustingMemory) {
    TempDir dir;
    auto vocab = load_vocabulary(dir.write("vocab.txt", "x 18446744073709551615\n"));
    ASSERT_FALSE(vocab);
    EXPECT_EQ(vocab.error().kind(), ErrorKind::Config);
    EXPECT_THAT(vocab.error().cause(), ::testing::StartsWith("Invalid token ID in vocab: "));
}

TEST(LoadVocabulary, OpenAndReadFailures) {
    TempDir dir;
    auto missing = load_vocabulary(dir.path() / "absent.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().cause(), "Failed to open vocab file: No such file or directory");
    auto directory = load_vocabulary(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().cause(), "Failed to read vocab file: Is a directory");
}

TEST(FindModelFiles, ChoosesByFixedOrderThenListing) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* encoder;  // nullptr: none found
        const char* decoder;
    };
    const Case cases[] = {
        {"first fixed names", {"encoder-model.onnx", "encoder.onnx", "decoder_joint-model.onnx", "decoder.onnx"},
         "encoder-model.onnx", "decoder_joint-model.onnx"},
        {"earlier fixed name wins", {"encoder.onnx", "encoder-model.int8.onnx", "decoder_joint.onnx",
                                     "decoder-model.onnx"},
         "encoder.onnx", "decoder_joint.onnx"},
        {"later fixed names", {"encoder-model.fp16.onnx", "decoder_joint-model.int8.onnx"}, "encoder-model.fp16.onnx",
         "decoder_joint-model.int8.onnx"},
        {"last fixed decoder name", {"encoder-model.int8.onnx", "decoder-model.onnx"}, "encoder-model.int8.onnx",
         "decoder-model.onnx"},
        {"listing fallback", {"encoder-model.fp32.onnx", "decoder_joint-x.onnx"}, "encoder-model.fp32.onnx",
         "decoder_joint-x.onnx"},
        {"fallback needs prefix and suffix", {"my-encoder.onnx", "encoder.bin", "decoder-x.onnx", "decoder_joint.txt"},
         nullptr, nullptr},
        {"empty folder", {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& file : c.files) dir.write(file, "x");
        auto encoder = ParakeetTDTModel::find_encoder(dir.path());
        auto decoder = ParakeetTDTModel::find_decoder_joint(dir.path());
        if (c.encoder) {
            ASSERT_TRUE(encoder) << c.name << ": " << encoder.error().display();
            EXPECT_EQ(*encoder, dir.path() / c.encoder) << c.name;
        } else {
            ASSERT_FALSE(encoder) << c.name;
            EXPECT_EQ(encoder.error(), Error::config("No encoder model found in " + dir.path().string())) << c.name;
        }
        if (c.decoder) {
            ASSERT_TRUE(decoder) << c.name << ": " << decoder.error().display();
            EXPECT_EQ(*decoder, dir.path() / c.decoder) << c.name;
        } else {
            ASSERT_FALSE(decoder) << c.name;
            EXPECT_EQ(decoder.error(), Error::config("No decoder_joint model found in " + dir.path().string()))
                << c.name;
        }
    }
}

TEST(FindModelFiles, DirectoryCountsAndDanglingLinkDoesNot) {
    TempDir dir;
    fs::create_directory(dir.path() / "encoder-model.onnx");
    fs::create_symlink(dir.path() / "gone.onnx", dir.path() / "decoder_joint-model.onnx");
    dir.write("decoder_joint.onnx", "x");
    EXPECT_EQ(ParakeetTDTModel::find_encoder(dir.path()).value(), dir.path() / "encoder-model.onnx");
    EXPECT_EQ(ParakeetTDTModel::find_decoder_joint(dir.path()).value(), dir.path() / "decoder_joint.onnx");
}

TEST(FindModelFiles, ListingSkipsNamesThatAreNotUtf8) {
    TempDir dir;
    dir.write("encoder\xFF.onnx", "x");
    auto encoder = ParakeetTDTModel::find_encoder(dir.path());
    ASSERT_FALSE(encoder);
    dir.write("encoder-b.onnx", "x");
    EXPECT_EQ(ParakeetTDTModel::find_encoder(dir.path()).value(), dir.path() / "encoder-b.onnx");
}

TEST(LoadTdtModel, LoadsTheTestFolder) {
    auto tdt = load_tdt_model(kModels / "tdt");
    ASSERT_TRUE(tdt) << tdt.error().display();
    EXPECT_EQ(tdt->model.vocab_size, 18u);
    EXPECT_EQ(tdt->vocab.tokens.size(), 18u);
    EXPECT_EQ(tdt->vocab.tokens.back(), "<blk>");
    EXPECT_TRUE(tdt->model.encoder);
    EXPECT_TRUE(tdt->model.decoder_joint);
    EXPECT_EQ(tdt->feature_config.n_mels, 128u);
    EXPECT_EQ(tdt->feature_config.hop_length, 160u);
    EXPECT_EQ(tdt->feature_config.n_fft, 512u);
    EXPECT_EQ(tdt->feature_config.sample_rate, 16000u);
    EXPECT_EQ(tdt->feature_config.win_length, 400u);
    EXPECT_EQ(tdt->feature_config.preemphasis, 0.97f);
    auto with_config = load_tdt_model(kModels / "tdt", ModelConfig{});
    ASSERT_TRUE(with_config) << with_config.error().display();
}

TEST(LoadTdtModel, FailuresInCheckOrder) {
    const fs::path encoder = kModels / "tdt" / "encoder-model.onnx";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name, content ("@encoder": a copy)
        ErrorKind kind;
        std::string cause;  // "{dir}" stands for the folder
    };
    const Case cases[] = {
        {"no vocab", {{"encoder-model.onnx", "@encoder"}}, ErrorKind::Config, "vocab.txt not found in {dir}"},
        {"bad vocab before missing encoder", {{"vocab.txt", "x -1\n"}}, ErrorKind::Config,
         "Invalid token ID in vocab: invalid digit found in string"},
        {"no encoder", {{"vocab.txt", "a 0\n"}, {"decoder_joint.onnx", "x"}}, ErrorKind::Config,
         "No encoder model found in {dir}"},
        {"no decoder", {{"vocab.txt", "a 0\n"}, {"encoder.onnx", "x"}}, ErrorKind::Config,
         "No decoder_joint model found in {dir}"},
        {"encoder not a model", {{"vocab.txt", "a 0\n"}, {"encoder.onnx", "x"}, {"decoder_joint.onnx", "x"}},
         ErrorKind::OnnxRuntime, ""},
        {"decoder not a model",
         {{"vocab.txt", "a 0\n"}, {"encoder.onnx", "@encoder"}, {"decoder_joint.onnx", "x"}},
         ErrorKind::OnnxRuntime, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [name, content] : c.files) {
            if (content == "@encoder") fs::copy_file(encoder, dir.path() / name);
            else dir.write(name, content);
        }
        auto tdt = load_tdt_model(dir.path());
        ASSERT_FALSE(tdt) << c.name;
        EXPECT_EQ(tdt.error().kind(), c.kind) << c.name << ": " << tdt.error().display();
        if (!c.cause.empty()) {
            std::string cause = c.cause;
            if (auto at = cause.find("{dir}"); at != std::string::npos) cause.replace(at, 5, dir.path().string());
            EXPECT_EQ(tdt.error().cause(), cause) << c.name;
        }
    }
}

TEST(LoadTdtModel, MissingFolderOrFileIsNotADirectory) {
    TempDir dir;
    const fs::path file = dir.write("file", "x");
    for (const fs::path& path : {dir.path() / "absent", file}) {
        auto tdt = load_tdt_model(path);
        ASSERT_FALSE(tdt);
        EXPECT_EQ(tdt.error(), Error::config("TDT model path must be a directory: " + path.string()));
    }
    auto odd = load_tdt_model(dir.path() / "absent\xFF");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().cause(),
              "TDT model path must be a directory: " + (dir.path() / "absent").string() + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace wrenlet
