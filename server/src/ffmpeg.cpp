#include "ffmpeg.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <limits>

#include "text.hpp"

namespace harkwell {
namespace {

using json = nlohmann::json;

// What libavformat logs, as a warning, when a container gives no duration and
// it guesses one from the bit rate.
constexpr std::string_view kEstimateWarning = "Estimating duration from bitrate";
// The end of ffprobe's warnings kept for that search: the warning comes once
// the streams are read, after whatever they gave rise to.
constexpr std::size_t kProbeWarningTail = 64 * 1024;

// Builds a DOM like the library's own parser, except that a key repeated in
// one object leaves a discarded value under that key. The schema reader then
// rejects a repeated key it knows and ignores a repeated key it does not.
class DomBuilder {
public:
    json root;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool value) { return put(json(value)); }
    bool number_integer(json::number_integer_t value) { return put(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
    bool string(json::string_t& value) { return put(json(std::move(value))); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        Frame& frame = stack_.back();
        frame.duplicate = frame.value->contains(name);
        frame.key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    struct Frame {
        json* value;
        std::string key;
        bool duplicate = false;
    };

    // Places a finished value into the open container (or as the root) and
    // returns where it now lives.
    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Frame& frame = stack_.back();
        if (frame.value->is_array()) {
            frame.value->push_back(std::move(value));
            return &frame.value->back();
        }
        json& slot = (*frame.value)[frame.key];
        slot = frame.duplicate ? json(json::value_t::discarded) : std::move(value);
        return &slot;
    }

    bool put(json value) {
        place(std::move(value));
        return true;
    }

    bool open(json container) {
        // A repeated key's container is still built (its contents must parse)
        // but into a scratch value, so the discarded marker stays.
        if (!stack_.empty() && stack_.back().value->is_object() && stack_.back().duplicate) {
            place(json());  // marks the key
            scratch_.push_back(std::move(container));
            stack_.push_back(Frame{&scratch_.back(), {}, false});
            return true;
        }
        json* slot = place(std::move(container));
        stack_.push_back(Frame{slot, {}, false});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Frame> stack_;
    // Stable addresses: containers under repeated keys are never read back.
    std::deque<json> scratch_;
};

std::string_view type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "floating point";
        case json::value_t::object: return "map";
        case json::value_t::array: return "sequence";
        default: return "value";
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", type_name(value), expected);
}

// A listed key of an object: absent, null, a repeated key, or its value.
struct Field {
    const json* value = nullptr;  // null when absent or JSON null
    bool duplicate = false;
};

Field field(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_discarded()) return {nullptr, true};
    if (it->is_null()) return {};
    return {&*it, false};
}

std::string duplicate_field(const char* key) { return fmt::format("duplicate field `{}`", key); }

std::expected<std::optional<std::string>, std::string> optional_text(const json& object, const char* key) {
    const Field f = field(object, key);
    if (f.duplicate) return std::unexpected(duplicate_field(key));
    if (f.value == nullptr) return std::optional<std::string>{};
    if (!f.value->is_string()) return std::unexpected(invalid_type(*f.value, "a string") + fmt::format(" for `{}`", key));
    return std::optional<std::string>{f.value->get<std::string>()};
}

std::expected<ProbeStream, std::string> read_stream(const json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ProbeStream"));
    ProbeStream stream;
    auto codec_type = optional_text(value, "codec_type");
    if (!codec_type) return std::unexpected(codec_type.error());
    stream.codec_type = std::move(*codec_type);
    auto codec_name = optional_text(value, "codec_name");
    if (!codec_name) return std::unexpected(codec_name.error());
    stream.codec_name = std::move(*codec_name);
    auto sample_rate = optional_text(value, "sample_rate");
    if (!sample_rate) return std::unexpected(sample_rate.error());
    stream.sample_rate = std::move(*sample_rate);

    const Field channels = field(value, "channels");
    if (channels.duplicate) return std::unexpected(duplicate_field("channels"));
    if (channels.value != nullptr) {
        const json& c = *channels.value;
        // Only an integer token fits: 2.0 is a float and -1 is signed.
        if (c.is_number_unsigned() && c.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
            stream.channels = static_cast<std::uint32_t>(c.get<std::uint64_t>());
        } else if (c.is_number_integer() && !c.is_number_unsigned()) {
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 for `channels`",
                                               c.get<std::int64_t>()));
        } else if (c.is_number_unsigned()) {
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 for `channels`",
                                               c.get<std::uint64_t>()));
        } else {
            return std::unexpected(invalid_type(c, "u32") + " for `channels`");
        }
    }
    return stream;
}

std::expected<ProbeFormat, std::string> read_format(const json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ProbeFormat"));
    ProbeFormat format;
    auto duration = optional_text(value, "duration");
    if (!duration) return std::unexpected(duration.error());
    format.duration = std::move(*duration);
    return format;
}

std::expected<ProbeOutput, std::string> read_output(const json& root) {
    if (!root.is_object()) return std::unexpected(invalid_type(root, "struct ProbeOutput"));
    ProbeOutput output;
    const Field streams = field(root, "streams");
    if (streams.duplicate) return std::unexpected(duplicate_field("streams"));
    if (streams.value == nullptr) return std::unexpected(std::string("missing field `streams`"));
    if (!streams.value->is_array()) return std::unexpected(invalid_type(*streams.value, "a sequence") + " for `streams`");
    output.streams.reserve(streams.value->size());
    for (const json& element : *streams.value) {
        auto stream = read_stream(element);
        if (!stream) return std::unexpected(stream.error());
        output.streams.push_back(std::move(*stream));
    }
    const Field format = field(root, "format");
    if (format.duplicate) return std::unexpected(duplicate_field("format"));
    if (format.value != nullptr) {
        auto parsed = read_format(*format.value);
        if (!parsed) return std::unexpected(parsed.error());
        output.format = std::move(*parsed);
    }
    return output;
}

std::expected<ProcessOutput, FfmpegError> run_ffmpeg(const std::filesystem::path& ffmpeg_dir,
                                                     const std::vector<std::string>& args, std::stop_token stop) {
    auto output = run_process(ffmpeg_dir / "ffmpeg", args, std::move(stop));
    if (!output) return std::unexpected(FfmpegError::io_error(output.error()));
    if (!output->success()) return std::unexpected(FfmpegError::execution_failed(utf8_lossy(output->stderr_bytes)));
    return std::move(*output);
}

// Goes just before an input's path: the input options apply to the next input.
void add_input_options(std::vector<std::string>& args) {
    args.insert(args.end(), {"-format_whitelist", std::string(kInputFormats), "-protocol_whitelist",
                             std::string(kInputProtocols)});
}

}  // namespace

std::string FfmpegError::display() const {
    switch (kind_) {
        case Kind::NotFound: return "FFMPEG directory not found - audio conversion unavailable";
        case Kind::ExecutionFailed: return "FFMPEG execution failed: " + text_;
        case Kind::ProbeFailed: return "FFPROBE execution failed: " + text_;
        case Kind::NoAudioStream: return "No audio stream found in file";
        case Kind::ParseError: return "Failed to parse probe output: " + text_;
        case Kind::IoError: return "IO error: " + io_.message();
    }
    return {};
}

std::string FfmpegError::diagnostic() const {
    switch (kind_) {
        case Kind::NotFound: return "NotFound";
        case Kind::ExecutionFailed: return "ExecutionFailed(" + debug_quoted(text_) + ")";
        case Kind::ProbeFailed: return "ProbeFailed(" + debug_quoted(text_) + ")";
        case Kind::NoAudioStream: return "NoAudioStream";
        case Kind::ParseError: return "ParseError(" + debug_quoted(text_) + ")";
        case Kind::IoError: return "IoError(" + io_error_diagnostic(io_) + ")";
    }
    return {};
}

std::string io_error_diagnostic(const std::error_code& ec) {
    return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), debug_quoted(ec.message()));
}

std::expected<ProbeOutput, std::string> parse_probe_output(std::string_view text) {
    DomBuilder builder;
    bool ok = false;
    try {
        // strict: the value must be followed by nothing but white space.
        ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
    if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return read_output(builder.root);
}

std::string path_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return "." + utf8_lossy(std::string_view(name).substr(dot + 1));
}

std::uint32_t parse_sample_rate(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t next = std::uint64_t{value} * 10 + static_cast<std::uint64_t>(c - '0');
        if (next > std::numeric_limits<std::uint32_t>::max()) return 0;
        value = static_cast<std::uint32_t>(next);
    }
    return value;
}

double parse_duration(std::string_view text) {
    // A leading '+' is a valid sign for a decimal number; from_chars takes only '-'.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return 0.0;
    }
    if (digits.empty()) return 0.0;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return 0.0;
    if (ec == std::errc::result_out_of_range) {
        // Well-formed but beyond a double: overflow reads as infinity,
        // underflow as zero, as for any decimal reader.
        return std::strtod(std::string(digits).c_str(), nullptr);
    }
    if (ec != std::errc()) return 0.0;
    return value;
}

std::string format_seconds(double seconds) {
    // Fixed notation without a precision is the shortest round-trip form.
    std::array<char, 400> buffer;
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", seconds);
    return std::string(buffer.data(), end);
}

std::expected<ProbeInfo, FfmpegError> probe_info(const ProbeOutput& output, const std::filesystem::path& path) {
    const ProbeStream* audio = nullptr;
    for (const ProbeStream& stream : output.streams) {
        if (stream.codec_type && *stream.codec_type == "audio") {
            audio = &stream;
            break;
        }
    }
    if (audio == nullptr) return std::unexpected(FfmpegError::no_audio_stream());
    ProbeInfo info;
    info.ext = path_extension(path);
    if (output.format && output.format->duration) info.duration = parse_duration(*output.format->duration);
    if (audio->sample_rate) info.sample_rate = parse_sample_rate(*audio->sample_rate);
    info.channels = audio->channels.value_or(0);
    info.codec = audio->codec_name.value_or("");
    return info;
}

std::vector<std::string> ffprobe_arguments(const std::filesystem::path& input) {
    std::vector<std::string> args{"-v", "warning", "-print_format", "json", "-show_format", "-show_streams"};
    add_input_options(args);
    args.push_back(input.string());
    return args;
}

std::vector<std::string> ffmpeg_convert_arguments(const std::filesystem::path& input,
                                                  const std::filesystem::path& output, FfmpegOptions options) {
    std::vector<std::string> args;
    add_input_options(args);
    args.insert(args.end(), {"-i", input.string()});
    if (options.sample_rate) args.insert(args.end(), {"-ar", std::to_string(*options.sample_rate)});
    if (options.channels) args.insert(args.end(), {"-ac", std::to_string(*options.channels)});
    if (options.codec) args.insert(args.end(), {"-codec:a", std::move(*options.codec)});
    if (options.bitrate) args.insert(args.end(), {"-b:a", std::move(*options.bitrate)});
    if (options.overwrite) args.emplace_back("-y");
    if (options.quiet) args.insert(args.end(), {"-loglevel", "error"});
    if (options.max_duration) args.insert(args.end(), {"-t", format_seconds(*options.max_duration)});
    if (options.rf64) args.insert(args.end(), {"-rf64", "auto"});
    if (options.max_bytes) args.insert(args.end(), {"-fs", std::to_string(*options.max_bytes)});
    args.push_back(output.string());
    return args;
}

std::vector<std::string> ffmpeg_extract_chunk_arguments(const std::filesystem::path& input,
                                                        const std::filesystem::path& output,
                                                        std::optional<std::uint32_t> sample_rate,
                                                        std::optional<std::uint32_t> channels, double start,
                                                        double duration) {
    std::vector<std::string> args{"-ss", format_seconds(start)};
    add_input_options(args);
    args.insert(args.end(), {"-i", input.string(), "-t", format_seconds(duration)});
    if (sample_rate) args.insert(args.end(), {"-ar", std::to_string(*sample_rate)});
    if (channels) args.insert(args.end(), {"-ac", std::to_string(*channels)});
    args.emplace_back("-y");
    args.push_back(output.string());
    return args;
}

std::expected<ProbeInfo, FfmpegError> ffprobe_probe(const std::filesystem::path& ffmpeg_dir,
                                                    const std::filesystem::path& input, std::stop_token stop) {
    auto output = run_process(ffmpeg_dir / "ffprobe", ffprobe_arguments(input), std::move(stop), kProbeWarningTail);
    if (!output) return std::unexpected(FfmpegError::io_error(output.error()));
    // The warnings name the server's own paths and are no answer to a client.
    if (!output->success()) return std::unexpected(FfmpegError::probe_failed({}));
    auto parsed = parse_probe_output(output->stdout_bytes);
    if (!parsed) return std::unexpected(FfmpegError::parse_error(std::move(parsed.error())));
    auto info = probe_info(*parsed, input);
    if (info) info->duration_estimated = output->stderr_bytes.find(kEstimateWarning) != std::string::npos;
    return info;
}

std::expected<ProcessOutput, FfmpegError> ffmpeg_convert(const std::filesystem::path& ffmpeg_dir,
                                                         const std::filesystem::path& input,
                                                         const std::filesystem::path& output, FfmpegOptions options,
                                                         std::stop_token stop) {
    return run_ffmpeg(ffmpeg_dir, ffmpeg_convert_arguments(input, output, std::move(options)), std::move(stop));
}

std::expected<ProcessOutput, FfmpegError> ffmpeg_extract_chunk(const std::filesystem::path& ffmpeg_dir,
                                                               const std::filesystem::path& input,
                                                               const std::filesystem::path& output,
                                                               std::optional<std::uint32_t> sample_rate,
                                                               std::optional<std::uint32_t> channels, double start,
                                                               double duration, std::stop_token stop) {
    return run_ffmpeg(ffmpeg_dir,
                      ffmpeg_extract_chunk_arguments(input, output, sample_rate, channels, start, duration),
                      std::move(stop));
}

}  // namespace harkwell
