// The error of every fallible operation of the package.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace wrenlet {

enum class ErrorKind : std::uint8_t { Io, OnnxRuntime, Audio, Model, Tokenizer, Config };

// One of six kinds with its cause. The cause is kept as display text: for Io the
// operating system's message, for OnnxRuntime the runtime's message, otherwise
// the text the operation gave.
class Error {
public:
    Error(ErrorKind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

    static Error io(const std::error_code& ec) { return {ErrorKind::Io, ec.message()}; }
    static Error onnx(std::string message) { return {ErrorKind::OnnxRuntime, std::move(message)}; }
    static Error audio(std::string text) { return {ErrorKind::Audio, std::move(text)}; }
    static Error model(std::string text) { return {ErrorKind::Model, std::move(text)}; }
    static Error tokenizer(std::string text) { return {ErrorKind::Tokenizer, std::move(text)}; }
    static Error config(std::string text) { return {ErrorKind::Config, std::move(text)}; }

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& cause() const noexcept { return cause_; }

    // The kind's prefix followed by the cause, e.g. "Config error: x".
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    ErrorKind kind_;
    std::string cause_;
};

// Display prefix of a kind, e.g. "IO error: ".
std::string_view error_prefix(ErrorKind kind) noexcept;

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string cause) {
    return std::unexpected(Error(kind, std::move(cause)));
}

}  // namespace wrenlet
