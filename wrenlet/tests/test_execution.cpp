#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "log_capture.hpp"
#include "wrenlet/execution.hpp"

namespace wrenlet {
namespace {

using ::testing::HasSubstr;

const std::filesystem::path kModels = WRENLET_TEST_MODELS;

TEST(ErrorDisplay, EachKindHasItsPrefix) {
    struct Case {
        ErrorKind kind;
        const char* expected;
    };
    const Case cases[] = {
        {ErrorKind::Io, "IO error: x"},
        {ErrorKind::OnnxRuntime, "ONNX Runtime error: x"},
        {ErrorKind::Audio, "Audio processing error: x"},
        {ErrorKind::Model, "Model error: x"},
        {ErrorKind::Tokenizer, "Tokenizer error: x"},
        {ErrorKind::Config, "Config error: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error(c.kind, "x").display(), c.expected);
    EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
              "IO error: No such file or directory");
}

TEST(ModelConfigNames, ProvidersAndComputeUnits) {
    EXPECT_EQ(provider_name(ExecutionProvider::Cpu), "Cpu");
    EXPECT_EQ(provider_name(ExecutionProvider::CoreML), "CoreML");
    EXPECT_EQ(compute_units_text(ComputeUnits{0}), "ALL");
    EXPECT_EQ(compute_units_text(ComputeUnits{1}), "CPUAndNeuralEngine");
    EXPECT_EQ(compute_units_text(ComputeUnits{2}), "CPUAndGPU");
    EXPECT_EQ(compute_units_text(ComputeUnits{3}), "CPUOnly");
    ModelConfig defaults;
    EXPECT_EQ(defaults.intra_threads, 4u);
    EXPECT_EQ(defaults.inter_threads, 1u);
    EXPECT_EQ(defaults.provider, ExecutionProvider::Cpu);
    EXPECT_EQ(defaults.compute_units, ComputeUnits::CPUAndGPU);
    EXPECT_FALSE(defaults.model_cache_dir);
    EXPECT_FALSE(defaults.session_hook);
}

TEST(BuildSession, CpuIgnoresCoreMLSettingsAndLogsNothing) {
    testing::LogCapture capture;
    ModelConfig config;
    config.model_cache_dir = "/nonexistent/cache";
    config.compute_units = ComputeUnits::All;
    config.intra_threads = 2;
    auto session = config.build_session(kModels / "probe.onnx");
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_THAT(session->input_names(), ::testing::ElementsAre("x"));
    EXPECT_THAT(session->output_names(), ::testing::ElementsAre("as2d", "as3d", "count", "empty"));
    for (const auto& line : capture.lines()) EXPECT_NE(line.level, log::Level::Error) << line.message;
}

TEST(BuildSession, CoreMLRefusedHereFallsBackToCpuWithAnErrorLine) {
    testing::LogCapture capture;
    ModelConfig config;
    config.provider = ExecutionProvider::CoreML;
    auto session = config.build_session(kModels / "probe.onnx");
    ASSERT_TRUE(session) << session.error().display();

    bool logged = false;
    for (const auto& line : capture.lines())
        if (line.level == log::Level::Error && line.message.find("CoreML") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);

    // The session still runs on the CPU.
    std::array<float, 6> x{1, 2, 3, 4, 5, 6};
    std::array<std::int64_t, 2> shape{2, 3};
    auto input = Value::tensor(std::span<float>(x), shape);
    ASSERT_TRUE(input);
    const char* in_names[] = {"x"};
    const OrtValue* inputs[] = {input->native()};
    const char* out_names[] = {"as3d"};
    auto outputs = session->run(in_names, inputs, out_names);
    ASSERT_TRUE(outputs) << outputs.error().display();
    auto array = extract_tensor_3d((*outputs)[0], "probe output");
    ASSERT_TRUE(array) << array.error().display();
    EXPECT_EQ(array->dims, (std::array<std::size_t, 3>{1, 2, 3}));
    EXPECT_EQ(array->at(0, 1, 2), 6.0f);
}

TEST(BuildSession, HookIsCalledAndItsErrorEndsTheBuild) {
    int calls = 0;
    ModelConfig config;
    config.session_hook = std::make_shared<const SessionHook>([&](SessionOptions& options) {
        ++calls;
        EXPECT_NE(options.native(), nullptr);
        return std::expected<void, std::string>(std::unexpected("hook refused"));
    });
    auto session = config.build_session(kModels / "probe.onnx");
    ASSERT_FALSE(session);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(session.error().kind(), ErrorKind::OnnxRuntime);
    EXPECT_EQ(session.error().display(), "ONNX Runtime error: hook refused");

    // A copy of the record shares the hook.
    ModelConfig copy = config;
    EXPECT_EQ(copy.session_hook.get(), config.session_hook.get());
    config.session_hook = std::make_shared<const SessionHook>(
        [&](SessionOptions&) { ++calls; return std::expected<void, std::string>(); });
    EXPECT_TRUE(config.build_session(kModels / "probe.onnx"));
    EXPECT_EQ(calls, 2);
}

TEST(BuildSession, MissingFileNamesThePath) {
    const auto path = kModels / "no-such-model.onnx";
    auto session = ModelConfig{}.build_session(path);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ErrorKind::OnnxRuntime);
    EXPECT_EQ(session.error().display(), "ONNX Runtime error: File at `" + path.string() + "` does not exist");
}

TEST(BuildSession, ACorruptFileIsARuntimeError) {
    const auto path = std::filesystem::temp_directory_path() / "wrenlet-corrupt-model.onnx";
    { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fputs("not a model", f); std::fclose(f); }
    auto session = ModelConfig{}.build_session(path);
    std::filesystem::remove(path);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ErrorKind::OnnxRuntime);
}

TEST(BuildSession, AFailingLogSinkLosesItsLineNotTheSession) {
    // The runtime calls the logger from its own C++ frames (some of them
    // destructors), and the CoreML line is written inside build_session: a
    // sink that throws must cost only its line.
    struct Case {
        const char* name;
        const char* model;
        ExecutionProvider provider;
        bool enabled_throws;
    };
    const Case cases[] = {
        {"runtime warning, write throws", "unused_initializer.onnx", ExecutionProvider::Cpu, false},
        {"CoreML refusal, write throws", "probe.onnx", ExecutionProvider::CoreML, false},
        {"runtime warning, enabled throws too", "unused_initializer.onnx", ExecutionProvider::Cpu, true},
    };
    for (const auto& c : cases) {
        auto writes = std::make_shared<std::atomic<int>>(0);
        log::set_sink({[&c](log::Level, std::string_view) -> bool {
                           if (c.enabled_throws) throw std::runtime_error("sink filter failed");
                           return true;
                       },
                       [writes](log::Level, std::string_view, std::string_view) {
                           ++*writes;
                           throw std::runtime_error("sink failed");
                       }});
        ModelConfig config;
        config.provider = c.provider;
        Result<Session> session = std::unexpected(Error::onnx("not built"));
        EXPECT_NO_THROW(session = config.build_session(kModels / c.model)) << c.name;
        log::set_sink({});
        EXPECT_TRUE(session) << c.name << ": " << session.error().display();
        if (!c.enabled_throws) {
            EXPECT_GT(writes->load(), 0) << c.name << ": the sink was never asked to write";
        }
    }
}

TEST(SessionMetadata, LooksUpCustomKeys) {
    auto session = ModelConfig{}.build_session(kModels / "probe.onnx");
    ASSERT_TRUE(session);
    auto greeting = session->metadata("greeting");
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->value_or(""), "hello");
    auto absent = session->metadata("absent");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    auto shape = session->input_shape(0);
    ASSERT_TRUE(shape);
    EXPECT_EQ(*shape, (std::vector<std::int64_t>{2, 3}));
}

class OutputReaders : public ::testing::Test {
protected:
    void SetUp() override {
        auto session = ModelConfig{}.build_session(kModels / "probe.onnx");
        ASSERT_TRUE(session) << session.error().display();
        std::array<std::int64_t, 2> shape{2, 3};
        auto input = Value::tensor(std::span<float>(x_), shape);
        ASSERT_TRUE(input);
        const char* in_names[] = {"x"};
        const OrtValue* inputs[] = {input->native()};
        const char* out_names[] = {"as2d", "as3d", "count", "empty"};
        auto outputs = session->run(in_names, inputs, out_names);
        ASSERT_TRUE(outputs) << outputs.error().display();
        outputs_ = std::move(*outputs);
    }
    std::array<float, 6> x_{1, 2, 3, 4, 5, 6};
    std::vector<Value> outputs_;
};

TEST_F(OutputReaders, Tensor3dChecksRankAndType) {
    auto wrong_rank = extract_tensor_3d(outputs_[0], "encoder output");
    ASSERT_FALSE(wrong_rank);
    EXPECT_EQ(wrong_rank.error().display(), "Model error: Expected 3D tensor for encoder output, got shape: [2, 3]");

    auto wrong_type = extract_tensor_3d(outputs_[2], "lengths");
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().kind(), ErrorKind::Model);
    EXPECT_THAT(wrong_type.error().cause(), HasSubstr("Failed to extract lengths: "));

    auto ok = extract_tensor_3d(outputs_[1], "encoder output");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(OutputReaders, FirstI64) {
    auto value = extract_first_i64(outputs_[2], "encoder lengths");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 75);

    auto empty = extract_first_i64(outputs_[3], "encoder lengths");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Model error: Empty tensor for encoder lengths");

    auto wrong_type = extract_first_i64(outputs_[0], "encoder lengths");
    ASSERT_FALSE(wrong_type);
    EXPECT_THAT(wrong_type.error().cause(), HasSubstr("Failed to extract encoder lengths: "));
}

}  // namespace
}  // namespace wrenlet
