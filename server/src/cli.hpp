// The command line: the only configuration source of the server. No option is
// read from the environment; the upper-case names in the help are value
// placeholders only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace harkwell {

// The execution-device choice of one model, as typed on the command line.
enum class Device : std::uint8_t { Auto = 0, Cpu = 1, Coreml = 2, Cuda = 3, Directml = 4 };

inline constexpr Device kAllDevices[] = {Device::Auto, Device::Cpu, Device::Coreml, Device::Cuda, Device::Directml};

// The command-line name ("coreml") and the value's help text.
std::pair<std::string_view, std::string_view> device_possible_value(Device device) noexcept;
// The name log lines print ("Coreml").
std::string_view device_debug_name(Device device) noexcept;

struct Args {
    std::optional<std::filesystem::path> ffmpeg;
    std::filesystem::path model_dir;
    std::string host;
    std::uint16_t port = 0;
    std::string transcription_model;
    Device transcription_device = Device::Auto;
    Device diarization_device = Device::Auto;
    bool load_transcription_model = false;
};

enum class ValueKind : std::uint8_t { Path, Text, Port, Device, Flag };

struct OptionSpec {
    std::string_view long_name;  // without the leading dashes
    char short_name = 0;         // 0 when the option has none
    std::string_view value_name;
    ValueKind kind = ValueKind::Text;
    std::optional<std::string_view> default_value;  // kept as text, parsed like a typed value
    std::string_view help;
    std::vector<std::string_view> aliases;  // visible long aliases
};

// The command definition: name, about text and the options in help order
// (the built-in -h/--help follows them).
struct CliCommand {
    std::string_view name;
    std::string_view about;
    std::vector<OptionSpec> options;
};

CliCommand build_cli_command();

// What a parse that does not yield Args ends with: the text for one stream
// and the exit status (0 for help on standard output, 2 for an error on
// standard error).
struct CliExit {
    int status = 0;
    bool to_stderr = false;
    std::string text;
};

struct CliStyle {
    bool stdout_colour = false;
    bool stderr_colour = false;
};

// The colour decision for standard output and standard error: NO_COLOR
// (non-empty) wins, then CLICOLOR_FORCE (non-empty, not "0"), then CLICOLOR=0,
// then a terminal that is not "dumb".
CliStyle detect_cli_style();

// Parses the arguments after the program path; `program` is the program's
// file name as invoked (shown in the usage line).
std::variant<Args, CliExit> parse_command_line(std::string_view program, std::span<const std::string> args,
                                               const CliStyle& style = {});

// Parses the process arguments; help and errors are written here and end the
// process (status 0 or 2), so this returns only on success.
Args parse_args(int argc, char** argv);

}  // namespace harkwell
