#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>

#include <fmt/format.h>

namespace harkwell {
namespace {

// Help text is laid out for this many columns: option headers on their own
// line, help texts below them, indented.
constexpr std::size_t kHelpWidth = 100;
constexpr std::string_view kHelpIndent = "          ";

// ANSI styles of the help and error texts; all empty when colours are off.
struct Paint {
    bool on = false;
    std::string wrap(std::string_view code, std::string_view text) const {
        if (!on) return std::string(text);
        return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
    }
    std::string header(std::string_view t) const { return wrap("1;4", t); }
    std::string literal(std::string_view t) const { return wrap("1", t); }
    std::string error(std::string_view t) const { return wrap("1;31", t); }
    std::string invalid(std::string_view t) const { return wrap("1;33", t); }
    std::string valid(std::string_view t) const { return wrap("32", t); }
};

bool env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

bool stream_wants_colour(int fd) {
    if (env_nonempty("NO_COLOR")) return false;
    if (const char* force = std::getenv("CLICOLOR_FORCE"); force && *force && std::string_view(force) != "0") {
        return true;
    }
    const char* clicolor = std::getenv("CLICOLOR");
    if (clicolor && std::string_view(clicolor) == "0") return false;
    if (isatty(fd) == 0) return false;
    const char* term = std::getenv("TERM");
    bool term_ok = term != nullptr && std::string_view(term) != "dumb";
    return term_ok || (clicolor != nullptr && *clicolor != '\0') || std::getenv("CI") != nullptr;
}

// Jaro similarity, used to suggest a close option name or value.
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_flag(a.size()), b_flag(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > range ? i - range : 0;
        std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_flag[j] && a[i] == b[j]) {
                a_flag[i] = b_flag[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_flag[i]) continue;
        while (!b_flag[k]) ++k;
        if (a[i] != b[k]) ++transpositions;
        ++k;
    }
    double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions / 2)) / m) /
           3.0;
}

std::optional<std::string_view> did_you_mean(std::string_view typed, const std::vector<std::string_view>& candidates) {
    std::optional<std::string_view> best;
    double best_score = 0.7;
    for (auto c : candidates) {
        double score = jaro(typed, c);
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

// Greedy word wrap of one paragraph into lines of at most `width` columns.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string indented_paragraph(std::string_view text) {
    std::string out;
    for (const auto& line : wrap_words(text, kHelpWidth - kHelpIndent.size())) {
        out += kHelpIndent;
        out += line;
        out += '\n';
    }
    return out;
}

std::string possible_values_list() {
    std::string names;
    for (Device d : kAllDevices) {
        if (!names.empty()) names += ", ";
        names += device_possible_value(d).first;
    }
    return names;
}

// "--port <PORT>" as error messages name an option.
std::string option_display(const OptionSpec& opt) {
    if (opt.kind == ValueKind::Flag) return fmt::format("--{}", opt.long_name);
    return fmt::format("--{} <{}>", opt.long_name, opt.value_name);
}

class Renderer {
public:
    Renderer(const CliCommand& cmd, std::string_view program, Paint paint)
        : cmd_(cmd), program_(program), paint_(paint) {}

    std::string usage() const {
        return fmt::format("{} {} [OPTIONS]", paint_.header("Usage:"), paint_.literal(program_));
    }

    std::string help(bool long_form) const {
        std::string out = fmt::format("{}\n\n{}\n\n{}\n", cmd_.about, usage(), paint_.header("Options:"));
        bool first = true;
        for (const auto& opt : cmd_.options) {
            if (!first && long_form) out += '\n';
            first = false;
            out += option_help(opt, long_form);
        }
        if (long_form) out += '\n';
        out += fmt::format("  {}, {}\n", paint_.literal("-h"), paint_.literal("--help"));
        out += indented_paragraph(long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')");
        return out;
    }

    // "error: {message}", then the usage line and the hint to use --help.
    std::string error(std::string_view message) const {
        return fmt::format("{} {}\n\n{}\n\nFor more information, try '{}'.\n", paint_.error("error:"), message, usage(),
                           paint_.literal("--help"));
    }

    const Paint& paint() const { return paint_; }

private:
    std::string option_help(const OptionSpec& opt, bool long_form) const {
        std::string head = "  ";
        if (opt.short_name != 0) {
            head += paint_.literal(fmt::format("-{}", opt.short_name)) + ", ";
        } else {
            head += "    ";
        }
        head += paint_.literal(fmt::format("--{}", opt.long_name));
        if (opt.kind != ValueKind::Flag) head += fmt::format(" <{}>", opt.value_name);
        std::string out = head + "\n";

        std::vector<std::string> specs;
        if (opt.default_value) specs.push_back(fmt::format("[default: {}]", *opt.default_value));
        if (!opt.aliases.empty()) {
            std::string names;
            for (auto a : opt.aliases) {
                if (!names.empty()) names += ", ";
                names += fmt::format("--{}", a);
            }
            specs.push_back(fmt::format("[aliases: {}]", names));
        }
        bool device = opt.kind == ValueKind::Device;
        if (!long_form) {
            if (device) specs.push_back(fmt::format("[possible values: {}]", possible_values_list()));
            std::string text(opt.help);
            for (const auto& s : specs) {
                text += ' ';
                text += s;
            }
            out += indented_paragraph(text);
            return out;
        }
        out += indented_paragraph(opt.help);
        for (const auto& s : specs) {
            out += '\n';
            out += indented_paragraph(s);
        }
        if (device) {
            out += fmt::format("\n{}Possible values:\n", kHelpIndent);
            std::size_t longest = 0;
            for (Device d : kAllDevices) longest = std::max(longest, device_possible_value(d).first.size());
            for (Device d : kAllDevices) {
                auto [name, text] = device_possible_value(d);
                out += fmt::format("{}- {}: {}{}\n", kHelpIndent, paint_.literal(name),
                                   std::string(longest - name.size(), ' '), text);
            }
        }
        return out;
    }

    const CliCommand& cmd_;
    std::string_view program_;
    Paint paint_;
};

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    // Decimal with an optional sign, read as a 64-bit integer first so that
    // the range message can name the number.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        int d = c - '0';
        if (!negative && value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
            return std::unexpected(std::string("number too large to fit in target type"));
        }
        if (negative && value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
            return std::unexpected(std::string("number too small to fit in target type"));
        }
        value = value * 10 + (negative ? -d : d);
    }
    if (value < 0 || value > 65535) return std::unexpected(fmt::format("{} is not in 0..=65535", value));
    return static_cast<std::uint16_t>(value);
}

class Parser {
public:
    Parser(const CliCommand& cmd, std::string_view program, const CliStyle& style)
        : cmd_(cmd), program_(program), style_(style), render_(cmd, program, Paint{style.stderr_colour}),
          seen_(cmd.options.size()) {}

    std::variant<Args, CliExit> run(std::span<const std::string> args) {
        values_.assign(cmd_.options.size(), std::nullopt);
        bool escaped = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string_view arg = args[i];
            std::optional<CliExit> exit;
            if (escaped || arg == "-" || !arg.starts_with('-')) {
                exit = unexpected_argument(arg, {});
            } else if (arg == "--") {
                escaped = true;
                continue;
            } else if (arg.starts_with("--")) {
                exit = long_option(args, i);
            } else {
                exit = short_cluster(args, i);
            }
            if (exit) return std::move(*exit);
        }
        return finish();
    }

private:
    const OptionSpec* find_long(std::string_view name) const {
        for (const auto& opt : cmd_.options) {
            if (opt.long_name == name) return &opt;
            for (auto a : opt.aliases) {
                if (a == name) return &opt;
            }
        }
        return nullptr;
    }

    const OptionSpec* find_short(char c) const {
        for (const auto& opt : cmd_.options) {
            if (opt.short_name == c) return &opt;
        }
        return nullptr;
    }

    std::size_t index_of(const OptionSpec* opt) const { return static_cast<std::size_t>(opt - cmd_.options.data()); }

    CliExit fail(std::string message) const { return {2, true, render_.error(message)}; }

    CliExit help(bool long_form) const {
        Renderer out(cmd_, program_, Paint{style_.stdout_colour});
        return {0, false, out.help(long_form)};
    }

    std::optional<CliExit> unexpected_argument(std::string_view shown, std::optional<std::string_view> typed_long) {
        const Paint& p = render_.paint();
        std::string message = fmt::format("unexpected argument '{}' found", p.invalid(shown));
        if (typed_long) {
            std::vector<std::string_view> names;
            for (const auto& opt : cmd_.options) {
                names.push_back(opt.long_name);
                for (auto a : opt.aliases) names.push_back(a);
            }
            names.push_back("help");
            if (auto best = did_you_mean(*typed_long, names)) {
                message += fmt::format("\n\n  {} a similar argument exists: '{}'", p.valid("tip:"),
                                       p.valid(fmt::format("--{}", *best)));
            }
        }
        return fail(std::move(message));
    }

    std::optional<CliExit> long_option(std::span<const std::string> args, std::size_t& i) {
        std::string_view body = std::string_view(args[i]).substr(2);
        std::optional<std::string_view> attached;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        if (body == "help") {
            if (attached) return too_many_values("--help", *attached);
            return help(true);
        }
        const OptionSpec* opt = find_long(body);
        if (opt == nullptr) return unexpected_argument(fmt::format("--{}", body), body);
        if (opt->kind == ValueKind::Flag) {
            if (attached) return too_many_values(option_display(*opt), *attached);
            return set(opt, "");
        }
        if (attached) return set(opt, *attached);
        return take_next_value(opt, args, i);
    }

    std::optional<CliExit> short_cluster(std::span<const std::string> args, std::size_t& i) {
        std::string_view body = std::string_view(args[i]).substr(1);
        for (std::size_t k = 0; k < body.size(); ++k) {
            char c = body[k];
            if (c == 'h') {
                if (k + 1 < body.size() && body[k + 1] == '=') return too_many_values("--help", body.substr(k + 2));
                return help(false);
            }
            const OptionSpec* opt = find_short(c);
            if (opt == nullptr) return unexpected_argument(fmt::format("-{}", c), {});
            // An option that takes a value takes the rest of the argument
            // ("-dmodels", "-d=models") or else the next one.
            std::string_view rest = body.substr(k + 1);
            if (!rest.empty()) {
                if (rest.front() == '=') rest.remove_prefix(1);
                return set(opt, rest);
            }
            return take_next_value(opt, args, i);
        }
        return std::nullopt;
    }

    std::optional<CliExit> take_next_value(const OptionSpec* opt, std::span<const std::string> args, std::size_t& i) {
        // A following argument that looks like an option is not taken as a
        // value; the option then lacks one.
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1].starts_with('-'))) {
            if (auto twice = check_twice(opt)) return twice;
            return missing_value(*opt);
        }
        ++i;
        return set(opt, args[i]);
    }

    std::optional<CliExit> check_twice(const OptionSpec* opt) {
        if (!seen_[index_of(opt)]) return std::nullopt;
        return fail(fmt::format("the argument '{}' cannot be used multiple times",
                                render_.paint().invalid(option_display(*opt))));
    }

    CliExit missing_value(const OptionSpec& opt) const {
        const Paint& p = render_.paint();
        std::string message =
            fmt::format("a value is required for '{}' but none was supplied", p.literal(option_display(opt)));
        if (opt.kind == ValueKind::Device) message += possible_values_note();
        return fail(std::move(message));
    }

    std::string possible_values_note() const {
        const Paint& p = render_.paint();
        std::string names;
        for (Device d : kAllDevices) {
            if (!names.empty()) names += ", ";
            names += p.valid(device_possible_value(d).first);
        }
        return fmt::format("\n  [possible values: {}]", names);
    }

    CliExit too_many_values(std::string_view shown, std::string_view value) const {
        const Paint& p = render_.paint();
        return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", p.invalid(value),
                                p.literal(shown)));
    }

    std::optional<CliExit> set(const OptionSpec* opt, std::string_view value) {
        if (auto twice = check_twice(opt)) return twice;
        seen_[index_of(opt)] = true;
        if (auto bad = validate(*opt, value)) return fail(std::move(*bad));
        values_[index_of(opt)] = std::string(value);
        return std::nullopt;
    }

    // The error text for a value the option does not accept.
    std::optional<std::string> validate(const OptionSpec& opt, std::string_view value) const {
        const Paint& p = render_.paint();
        switch (opt.kind) {
            case ValueKind::Path:
                if (value.empty()) {
                    return fmt::format("a value is required for '{}' but none was supplied",
                                       p.literal(option_display(opt)));
                }
                return std::nullopt;
            case ValueKind::Port:
                if (auto port = parse_port(value); !port) {
                    return fmt::format("invalid value '{}' for '{}': {}", p.invalid(value),
                                       p.literal(option_display(opt)), port.error());
                }
                return std::nullopt;
            case ValueKind::Device: {
                std::vector<std::string_view> names;
                for (Device d : kAllDevices) names.push_back(device_possible_value(d).first);
                if (std::find(names.begin(), names.end(), value) != names.end()) return std::nullopt;
                std::string message;
                if (value.empty()) {
                    message = fmt::format("a value is required for '{}' but none was supplied",
                                          p.literal(option_display(opt)));
                } else {
                    message = fmt::format("invalid value '{}' for '{}'", p.invalid(value), p.literal(option_display(opt)));
                }
                message += possible_values_note();
                if (auto best = did_you_mean(value, names); best && !value.empty()) {
                    message += fmt::format("\n\n  {} a similar value exists: '{}'", p.valid("tip:"), p.valid(*best));
                }
                return message;
            }
            case ValueKind::Text:
            case ValueKind::Flag:
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::variant<Args, CliExit> finish() const {
        // Defaults are kept as text and go through the same conversion as a
        // typed value.
        auto index = [&](std::string_view long_name) {
            return index_of(find_long(long_name));
        };
        auto text = [&](std::string_view long_name) -> std::optional<std::string> {
            std::size_t idx = index(long_name);
            if (values_[idx]) return values_[idx];
            if (cmd_.options[idx].default_value) return std::string(*cmd_.options[idx].default_value);
            return std::nullopt;
        };
        auto device = [](const std::string& name) {
            for (Device d : kAllDevices) {
                if (device_possible_value(d).first == name) return d;
            }
            return Device::Auto;
        };
        Args out;
        if (auto v = text("ffmpeg")) out.ffmpeg = std::filesystem::path(*v);
        out.model_dir = std::filesystem::path(*text("model-dir"));
        out.host = *text("host");
        out.port = *parse_port(*text("port"));
        out.transcription_model = *text("transcription-model");
        out.transcription_device = device(*text("transcription-device"));
        out.diarization_device = device(*text("diarization-device"));
        out.load_transcription_model = seen_[index("load-transcription-model")];
        return out;
    }

    const CliCommand& cmd_;
    std::string_view program_;
    CliStyle style_;
    Renderer render_;
    std::vector<bool> seen_;
    std::vector<std::optional<std::string>> values_;
};

}  // namespace

std::pair<std::string_view, std::string_view> device_possible_value(Device device) noexcept {
    switch (device) {
        case Device::Auto:
            return {"auto", "Automatically select best provider for platform"};
        case Device::Cpu:
            return {"cpu", "CPU inference (always available)"};
        case Device::Coreml:
            return {"coreml", "CoreML on macOS (Apple Silicon/Neural Engine or Metal GPU)"};
        case Device::Cuda:
            return {"cuda", "CUDA on NVIDIA GPUs (Linux/Windows)"};
        case Device::Directml:
            return {"directml", "DirectML on Windows (any GPU via DirectX 12; never picked by auto)"};
    }
    return {"auto", ""};
}

std::string_view device_debug_name(Device device) noexcept {
    switch (device) {
        case Device::Auto:
            return "Auto";
        case Device::Cpu:
            return "Cpu";
        case Device::Coreml:
            return "Coreml";
        case Device::Cuda:
            return "Cuda";
        case Device::Directml:
            return "Directml";
    }
    return "Auto";
}

CliCommand build_cli_command() {
    static constexpr std::string_view kDeviceHelpT =
        "Execution provider for transcription inference (auto = best for platform)";
    static constexpr std::string_view kDeviceHelpD =
        "Execution provider for diarization inference (auto = best for platform)";
    std::string_view auto_name = device_possible_value(Device::Auto).first;
    return CliCommand{
        "harkwell",
        "Harkwell API Server",
        {
            {"ffmpeg", 0, "FFMPEG", ValueKind::Path, std::nullopt, "Path to the ffmpeg executable", {}},
            {"model-dir", 'd', "MODEL_DIR", ValueKind::Path, "./models", "Directory to store models", {}},
            {"host", 0, "HOST", ValueKind::Text, "0.0.0.0", "Host address to bind to", {}},
            {"port", 0, "PORT", ValueKind::Port, "9090", "Port to listen on", {}},
            {"transcription-model",
             0,
             "TRANSCRIPTION_MODEL",
             ValueKind::Text,
             "parakeet-redux-onnx",
             "Folder inside --model-dir holding encoder-model.onnx, decoder_joint-model.onnx and vocab.txt "
             "(the default folder holds a 4-bit ONNX repackaging of a Parakeet model)",
             {}},
            {"transcription-device", 0, "TRANSCRIPTION_DEVICE", ValueKind::Device, auto_name, kDeviceHelpT, {}},
            {"diarization-device", 0, "DIARIZATION_DEVICE", ValueKind::Device, auto_name, kDeviceHelpD, {}},
            {"load-transcription-model",
             0,
             "",
             ValueKind::Flag,
             std::nullopt,
             "Pre-load the transcription model at startup for faster first request",
             {"ltm"}},
        },
    };
}

CliStyle detect_cli_style() {
    return CliStyle{stream_wants_colour(STDOUT_FILENO), stream_wants_colour(STDERR_FILENO)};
}

std::variant<Args, CliExit> parse_command_line(std::string_view program, std::span<const std::string> args,
                                               const CliStyle& style) {
    CliCommand cmd = build_cli_command();
    return Parser(cmd, program, style).run(args);
}

Args parse_args(int argc, char** argv) {
    std::string program = "harkwell";
    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        if (auto name = std::filesystem::path(path).filename().string(); !name.empty()) program = name;
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto outcome = parse_command_line(program, args, detect_cli_style());
    if (auto* parsed = std::get_if<Args>(&outcome)) return std::move(*parsed);
    const auto& exit = std::get<CliExit>(outcome);
    std::FILE* stream = exit.to_stderr ? stderr : stdout;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

}  // namespace harkwell
