// Inference-session settings and a thin owning layer over ONNX Runtime's C API.
//
// No ONNX Runtime header is included here: callers outside the package choose
// providers and thread counts but never touch the runtime directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenlet/error.hpp"

struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;

namespace wrenlet {

enum class ExecutionProvider : std::uint8_t { Cpu = 0, CoreML = 1 };

enum class ComputeUnits : std::uint8_t { All = 0, CPUAndNeuralEngine = 1, CPUAndGPU = 2, CPUOnly = 3 };

// "Cpu" or "CoreML".
std::string_view provider_name(ExecutionProvider provider) noexcept;
// The text CoreML takes under "MLComputeUnits": "ALL", "CPUAndNeuralEngine", ...
std::string_view compute_units_text(ComputeUnits units) noexcept;

// Session options while a session is being built; handed to a session hook.
class SessionOptions {
public:
    explicit SessionOptions(OrtSessionOptions* raw) noexcept : raw_(raw) {}
    OrtSessionOptions* native() const noexcept { return raw_; }

private:
    OrtSessionOptions* raw_;
};

// Called after the providers are registered and before the model is loaded.
// An error text aborts the build as an OnnxRuntime error with that text.
using SessionHook = std::function<std::expected<void, std::string>(SessionOptions&)>;

enum class ElementType : std::uint8_t { Float, Int32, Int64, Other };

// An owned ONNX Runtime value (a tensor). A tensor made by the factories below
// reads and writes the caller's buffer in place: the buffer must outlive it.
class Value {
public:
    Value() = default;
    explicit Value(OrtValue* raw) noexcept : raw_(raw) {}
    Value(Value&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();

    static Result<Value> tensor(std::span<float> data, std::span<const std::int64_t> shape);
    static Result<Value> tensor(std::span<std::int32_t> data, std::span<const std::int64_t> shape);
    static Result<Value> tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

    explicit operator bool() const noexcept { return raw_ != nullptr; }
    OrtValue* native() const noexcept { return raw_; }

    // Errors are OnnxRuntime errors carrying the runtime's message.
    Result<ElementType> element_type() const;
    Result<std::vector<std::int64_t>> shape() const;
    Result<std::size_t> element_count() const;
    // The tensor's elements in place; fails unless the element type matches.
    Result<std::span<const float>> floats() const;
    Result<std::span<const std::int64_t>> int64s() const;

private:
    OrtValue* raw_ = nullptr;
};

// An owned inference session. One caller at a time.
class Session {
public:
    Session() = default;
    explicit Session(OrtSession* raw);
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    explicit operator bool() const noexcept { return raw_ != nullptr; }
    OrtSession* native() const noexcept { return raw_; }

    const std::vector<std::string>& input_names() const noexcept { return input_names_; }
    const std::vector<std::string>& output_names() const noexcept { return output_names_; }
    // Declared shape of an input; -1 marks a dynamic dimension.
    Result<std::vector<std::int64_t>> input_shape(std::size_t index) const;
    // Custom metadata value under key, absent when the model has none.
    Result<std::optional<std::string>> metadata(std::string_view key) const;

    // Runs with inputs and outputs by name; the runtime allocates the outputs.
    Result<std::vector<Value>> run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                                   std::span<const char* const> output_names) const;

private:
    OrtSession* raw_ = nullptr;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
};

// Inference-session settings. A default-constructed record holds the
// package defaults: no cache directory, 4 intra-op threads, 1 inter-op
// thread, no hook, Cpu, CPUAndGPU. Copies share the hook.
struct ModelConfig {
    std::optional<std::string> model_cache_dir;
    std::uint64_t intra_threads = 4;
    std::uint64_t inter_threads = 1;
    std::shared_ptr<const SessionHook> session_hook;
    ExecutionProvider provider = ExecutionProvider::Cpu;
    ComputeUnits compute_units = ComputeUnits::CPUAndGPU;

    // Opens a session on the model file; every failure is an OnnxRuntime error.
    Result<Session> build_session(const std::filesystem::path& path) const;
};

// A dense row-major three-dimensional array of floats.
struct Array3 {
    std::array<std::size_t, 3> dims{};
    std::vector<float> data;

    float at(std::size_t i, std::size_t j, std::size_t k) const noexcept {
        return data[(i * dims[1] + j) * dims[2] + k];
    }
};

// Copies a float output of exactly three dimensions; mismatches are Model errors
// naming label.
Result<Array3> extract_tensor_3d(const Value& value, std::string_view label);
// First element of an int64 output; Model error naming label when empty.
Result<std::int64_t> extract_first_i64(const Value& value, std::string_view label);

// Formats a shape as "[1, 1024, 75]".
std::string format_shape(std::span<const std::int64_t> shape);

}  // namespace wrenlet
