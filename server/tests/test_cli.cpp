// The command line: parsed values, help and error texts, exit statuses and
// streams, in-process and through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli.hpp"
#include "harkwell_process.hpp"

namespace harkwell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::variant<Args, CliExit> parse(std::vector<std::string> args, CliStyle style = {}) {
    return parse_command_line("harkwell", args, style);
}

TEST(CommandLine, ParsedValues) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void(const Args&)> check;
    };
    const Case cases[] = {
        {"defaults",
         {},
         [](const Args& a) {
             EXPECT_FALSE(a.ffmpeg.has_value());
             EXPECT_EQ(a.model_dir, "./models");
             EXPECT_EQ(a.host, "0.0.0.0");
             EXPECT_EQ(a.port, 9090);
             EXPECT_EQ(a.transcription_model, "parakeet-redux-onnx");
             EXPECT_EQ(a.transcription_device, Device::Auto);
             EXPECT_EQ(a.diarization_device, Device::Auto);
             EXPECT_FALSE(a.load_transcription_model);
         }},
        {"every option, separate values",
         {"--ffmpeg", "/usr/bin/ffmpeg", "--model-dir", "m", "--host", "::1", "--port", "0", "--transcription-model",
          "tm", "--transcription-device", "coreml", "--diarization-device", "directml", "--load-transcription-model"},
         [](const Args& a) {
             EXPECT_EQ(a.ffmpeg, std::filesystem::path("/usr/bin/ffmpeg"));
             EXPECT_EQ(a.model_dir, "m");
             EXPECT_EQ(a.host, "::1");
             EXPECT_EQ(a.port, 0);
             EXPECT_EQ(a.transcription_model, "tm");
             EXPECT_EQ(a.transcription_device, Device::Coreml);
             EXPECT_EQ(a.diarization_device, Device::Directml);
             EXPECT_TRUE(a.load_transcription_model);
         }},
        {"joined with equals",
         {"--port=65535", "--host=", "--transcription-device=cuda", "--ffmpeg=./ff"},
         [](const Args& a) {
             EXPECT_EQ(a.port, 65535);
             EXPECT_EQ(a.host, "");
             EXPECT_EQ(a.transcription_device, Device::Cuda);
             EXPECT_EQ(a.ffmpeg, std::filesystem::path("./ff"));
         }},
        {"short forms", {"-dmodels"}, [](const Args& a) { EXPECT_EQ(a.model_dir, "models"); }},
        {"short with equals", {"-d=x/y"}, [](const Args& a) { EXPECT_EQ(a.model_dir, "x/y"); }},
        {"short separate", {"-d", "-"}, [](const Args& a) { EXPECT_EQ(a.model_dir, "-"); }},
        {"alias", {"--ltm"}, [](const Args& a) { EXPECT_TRUE(a.load_transcription_model); }},
        {"paths kept as typed", {"-d", "../a/./b/"}, [](const Args& a) { EXPECT_EQ(a.model_dir.string(), "../a/./b/"); }},
        {"plus sign on port", {"--port", "+80"}, [](const Args& a) { EXPECT_EQ(a.port, 80); }},
        {"empty transcription model", {"--transcription-model="}, [](const Args& a) {
             EXPECT_EQ(a.transcription_model, "");
         }},
        {"escape with nothing after", {"--"}, [](const Args& a) { EXPECT_EQ(a.port, 9090); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<CliExit>(outcome).text;
        c.check(std::get<Args>(outcome));
    }
}

TEST(CommandLine, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line, after "error: "
    };
    const Case cases[] = {
        {{"--prot", "1"}, "unexpected argument '--prot' found"},
        {{"--version"}, "unexpected argument '--version' found"},
        {{"-V"}, "unexpected argument '-V' found"},
        {{"serve"}, "unexpected argument 'serve' found"},
        {{"--", "--port"}, "unexpected argument '--port' found"},
        {{"--port"}, "a value is required for '--port <PORT>' but none was supplied"},
        {{"--port", "--host", "x"}, "a value is required for '--port <PORT>' but none was supplied"},
        {{"--ffmpeg", ""}, "a value is required for '--ffmpeg <FFMPEG>' but none was supplied"},
        {{"--model-dir="}, "a value is required for '--model-dir <MODEL_DIR>' but none was supplied"},
        {{"-d"}, "a value is required for '--model-dir <MODEL_DIR>' but none was supplied"},
        {{"--port", "65536"}, "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
        {{"--port=-1"}, "invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
        {{"--port", "abc"}, "invalid value 'abc' for '--port <PORT>': invalid digit found in string"},
        {{"--port="}, "invalid value '' for '--port <PORT>': cannot parse integer from empty string"},
        {{"--port", "99999999999999999999"},
         "invalid value '99999999999999999999' for '--port <PORT>': number too large to fit in target type"},
        {{"--transcription-device", "CoreML"},
         "invalid value 'CoreML' for '--transcription-device <TRANSCRIPTION_DEVICE>'"},
        {{"--diarization-device=gpu"}, "invalid value 'gpu' for '--diarization-device <DIARIZATION_DEVICE>'"},
        {{"--ltm=true"}, "unexpected value 'true' for '--load-transcription-model' found; no more were expected"},
        {{"--ltm", "true"}, "unexpected argument 'true' found"},
        {{"--ltm", "--load-transcription-model"},
         "the argument '--load-transcription-model' cannot be used multiple times"},
        {{"--port", "1", "--port=2"}, "the argument '--port <PORT>' cannot be used multiple times"},
        {{"-d", "a", "--model-dir", "b"}, "the argument '--model-dir <MODEL_DIR>' cannot be used multiple times"},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        auto outcome = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
        const auto& exit = std::get<CliExit>(outcome);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        EXPECT_THAT(exit.text, StartsWith("error: " + c.message + "\n"));
        EXPECT_THAT(exit.text, HasSubstr("\nUsage: harkwell [OPTIONS]\n\nFor more information, try '--help'.\n"));
    }
}

TEST(CommandLine, SuggestionsAndPossibleValues) {
    auto text = [](std::vector<std::string> args) { return std::get<CliExit>(parse(std::move(args))).text; };
    EXPECT_THAT(text({"--prot", "1"}), HasSubstr("\n  tip: a similar argument exists: '--port'\n"));
    EXPECT_THAT(text({"--ffmpg=x"}), HasSubstr("tip: a similar argument exists: '--ffmpeg'"));
    EXPECT_THAT(text({"--zzz"}), ::testing::Not(HasSubstr("tip:")));
    EXPECT_THAT(text({"--transcription-device", "corml"}),
                HasSubstr("\n  [possible values: auto, cpu, coreml, cuda, directml]\n\n  tip: a similar value exists: "
                          "'coreml'\n"));
    EXPECT_THAT(text({"--diarization-device"}),
                HasSubstr("but none was supplied\n  [possible values: auto, cpu, coreml, cuda, directml]\n"));
}

TEST(CommandLine, Help) {
    auto summary = std::get<CliExit>(parse({"-h"}));
    auto full = std::get<CliExit>(parse({"--port", "1", "--help"}));
    for (const auto* h : {&summary, &full}) {
        EXPECT_EQ(h->status, 0);
        EXPECT_FALSE(h->to_stderr);
        EXPECT_THAT(h->text, StartsWith("Harkwell API Server\n\nUsage: harkwell [OPTIONS]\n\nOptions:\n"));
        // Options in table order, help last.
        std::size_t at = 0;
        for (std::string_view opt : {"--ffmpeg <FFMPEG>", "-d, --model-dir <MODEL_DIR>", "--host <HOST>",
                                     "--port <PORT>", "--transcription-model <TRANSCRIPTION_MODEL>",
                                     "--transcription-device <TRANSCRIPTION_DEVICE>",
                                     "--diarization-device <DIARIZATION_DEVICE>", "--load-transcription-model",
                                     "-h, --help"}) {
            auto next = h->text.find(opt, at);
            EXPECT_NE(next, std::string::npos) << opt;
            at = next;
        }
        for (std::string_view s : {"Path to the ffmpeg executable", "[default: ./models]", "[default: 0.0.0.0]",
                                   "[default: 9090]", "[default: parakeet-redux-onnx]", "[default: auto]",
                                   "[aliases: --ltm]", "Port to listen on", "encoder-model.onnx",
                                   "decoder_joint-model.onnx", "vocab.txt",
                                   "Pre-load the transcription model at startup for faster first request"}) {
            EXPECT_THAT(h->text, HasSubstr(s));
        }
        EXPECT_THAT(h->text, ::testing::Not(HasSubstr("--version")));
        EXPECT_EQ(h->text.find("\x1b["), std::string::npos);
    }
    EXPECT_THAT(summary.text, HasSubstr("[possible values: auto, cpu, coreml, cuda, directml]"));
    EXPECT_THAT(summary.text, ::testing::Not(HasSubstr("Possible values:")));
    EXPECT_THAT(full.text, HasSubstr("          Possible values:\n"
                                     "          - auto:     Automatically select best provider for platform\n"
                                     "          - cpu:      CPU inference (always available)\n"
                                     "          - coreml:   CoreML on macOS (Apple Silicon/Neural Engine or Metal GPU)\n"
                                     "          - cuda:     CUDA on NVIDIA GPUs (Linux/Windows)\n"
                                     "          - directml: DirectML on Windows (any GPU via DirectX 12; never "
                                     "picked by auto)\n"));
}

TEST(CommandLine, ColoursOnlyWhenAsked) {
    auto err = std::get<CliExit>(parse({"--nope"}, CliStyle{false, true})).text;
    EXPECT_THAT(err, StartsWith("\x1b[1;31merror:\x1b[0m unexpected argument '\x1b[1;33m--nope\x1b[0m' found"));
    auto help = std::get<CliExit>(parse({"-h"}, CliStyle{true, false})).text;
    EXPECT_THAT(help, HasSubstr("\x1b[1;4mUsage:\x1b[0m"));
    // The help's colours follow standard output, the errors' standard error.
    EXPECT_EQ(std::get<CliExit>(parse({"-h"}, CliStyle{false, true})).text.find("\x1b["), std::string::npos);
}

TEST(CommandLine, DeviceNames) {
    std::vector<std::string> names, debug;
    for (Device d : kAllDevices) {
        names.emplace_back(device_possible_value(d).first);
        debug.emplace_back(device_debug_name(d));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"auto", "cpu", "coreml", "cuda", "directml"}));
    EXPECT_EQ(debug, (std::vector<std::string>{"Auto", "Cpu", "Coreml", "Cuda", "Directml"}));
}

// The binary: exit statuses and streams, and no environment fallback.
TEST(CommandLine, BinaryExitStatusAndStream) {
    struct Case {
        std::vector<std::string> args;
        test::EnvChanges env;
        int status;
        bool on_stdout;
        std::string starts_with;
    };
    const Case cases[] = {
        {{"-h"}, {}, 0, true, "Harkwell API Server\n"},
        {{"--help"}, {}, 0, true, "Harkwell API Server\n"},
        {{"--port", "65536"}, {}, 2, false, "error: invalid value '65536'"},
        {{"--port", "abc"}, {{"PORT", "8000"}}, 2, false, "error: invalid value 'abc'"},
        {{"--version"}, {}, 2, false, "error: unexpected argument '--version' found"},
        {{"--ltm", "--ltm"}, {}, 2, false, "error: the argument '--load-transcription-model' cannot be used"},
        {{"--transcription-device", "CoreML"}, {}, 2, false, "error: invalid value 'CoreML'"},
        {{"--ffmpeg="}, {}, 2, false, "error: a value is required for '--ffmpeg <FFMPEG>'"},
        // Colour variables: forcing works on a pipe; NO_COLOR wins.
        {{"--nope"}, {{"CLICOLOR_FORCE", "1"}}, 2, false, "\x1b[1;31merror:"},
        {{"--nope"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, 2, false, "error:"},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        auto env = c.env;
        if (!env.count("NO_COLOR")) env["NO_COLOR"] = std::nullopt;
        test::Process p(c.args, env);
        auto e = p.wait();
        EXPECT_EQ(e.status, c.status);
        EXPECT_THAT(c.on_stdout ? e.out : e.err, StartsWith(c.starts_with));
        EXPECT_EQ(c.on_stdout ? e.err : e.out, "");
    }
    // PORT=8000 in the environment changes nothing: the default port is used.
    test::Process p({"--host", "127.0.0.1"}, {{"PORT", "8000"}, {"NO_COLOR", "1"}, {"HOST", "1.2.3.4"}});
    ASSERT_TRUE(p.wait_for_output("Model directory:"));
    EXPECT_THAT(p.kill().out, HasSubstr("Starting Harkwell API server on 127.0.0.1:9090\n"));
}

}  // namespace
}  // namespace harkwell
