#include "wrenlet/execution.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "ort.hpp"
#include "wrenlet/log.hpp"

namespace wrenlet {
namespace {

constexpr std::string_view kLogTarget = "wrenlet::execution";

// Graph optimisation level 3 is the runtime's layout level; the highest level
// (99) is deliberately not used.
constexpr auto kGraphOptimization = static_cast<GraphOptimizationLevel>(3);

struct OptionsDeleter {
    void operator()(OrtSessionOptions* options) const { ort::api().ReleaseSessionOptions(options); }
};
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OptionsDeleter>;

struct TypeInfoDeleter {
    void operator()(OrtTypeInfo* info) const { ort::api().ReleaseTypeInfo(info); }
};
struct ShapeInfoDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* info) const { ort::api().ReleaseTensorTypeAndShapeInfo(info); }
};
using ShapeInfoPtr = std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter>;

struct MetadataDeleter {
    void operator()(OrtModelMetadata* metadata) const { ort::api().ReleaseModelMetadata(metadata); }
};

OrtAllocator* default_allocator() {
    OrtAllocator* allocator = nullptr;
    // Cannot fail: the default allocator is a process-wide singleton.
    if (OrtStatus* status = ort::api().GetAllocatorWithDefaultOptions(&allocator)) ort::api().ReleaseStatus(status);
    return allocator;
}

// Copies a string the runtime allocated and frees it.
std::string take_string(char* text) {
    std::string copy(text ? text : "");
    if (text) (void)default_allocator()->Free(default_allocator(), text);
    return copy;
}

Result<std::vector<std::string>> io_names(OrtSession* session, bool inputs) {
    const OrtApi& api = ort::api();
    std::size_t count = 0;
    if (auto ok = ort::check(inputs ? api.SessionGetInputCount(session, &count)
                                    : api.SessionGetOutputCount(session, &count));
        !ok)
        return std::unexpected(ok.error());
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (auto ok = ort::check(inputs ? api.SessionGetInputName(session, i, default_allocator(), &name)
                                        : api.SessionGetOutputName(session, i, default_allocator(), &name));
            !ok)
            return std::unexpected(ok.error());
        names.push_back(take_string(name));
    }
    return names;
}

template <class T>
constexpr ONNXTensorElementDataType element_of() {
    if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    else if constexpr (std::is_same_v<T, std::int32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    else return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

template <class T>
Result<Value> make_tensor(std::span<T> data, std::span<const std::int64_t> shape) {
    OrtValue* raw = nullptr;
    if (auto ok = ort::check(ort::api().CreateTensorWithDataAsOrtValue(
            ort::cpu_memory(), data.data(), data.size_bytes(), shape.data(), shape.size(), element_of<T>(), &raw));
        !ok)
        return std::unexpected(ok.error());
    return Value(raw);
}

Result<ShapeInfoPtr> shape_info(const OrtValue* value) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto ok = ort::check(ort::api().GetTensorTypeAndShape(value, &info)); !ok) return std::unexpected(ok.error());
    return ShapeInfoPtr(info);
}

Result<std::vector<std::int64_t>> dims_of(const OrtTensorTypeAndShapeInfo* info) {
    std::size_t rank = 0;
    if (auto ok = ort::check(ort::api().GetDimensionsCount(info, &rank)); !ok) return std::unexpected(ok.error());
    std::vector<std::int64_t> dims(rank);
    if (auto ok = ort::check(ort::api().GetDimensions(info, dims.data(), rank)); !ok)
        return std::unexpected(ok.error());
    return dims;
}

std::string_view element_name(ElementType type) {
    switch (type) {
    case ElementType::Float: return "f32";
    case ElementType::Int32: return "i32";
    case ElementType::Int64: return "i64";
    case ElementType::Other: break;
    }
    return "another element type";
}

template <class T>
Result<std::span<const T>> typed_data(const Value& value, ElementType wanted) {
    auto type = value.element_type();
    if (!type) return std::unexpected(type.error());
    if (*type != wanted)
        return fail(ErrorKind::OnnxRuntime, fmt::format("Cannot extract a tensor of {} from a tensor of {}",
                                                        element_name(wanted), element_name(*type)));
    auto count = value.element_count();
    if (!count) return std::unexpected(count.error());
    void* data = nullptr;
    if (auto ok = ort::check(ort::api().GetTensorMutableData(value.native(), &data)); !ok)
        return std::unexpected(ok.error());
    return std::span<const T>(static_cast<const T*>(data), *count);
}

}  // namespace

std::string_view provider_name(ExecutionProvider provider) noexcept {
    return provider == ExecutionProvider::CoreML ? "CoreML" : "Cpu";
}

std::string_view compute_units_text(ComputeUnits units) noexcept {
    switch (units) {
    case ComputeUnits::All: return "ALL";
    case ComputeUnits::CPUAndNeuralEngine: return "CPUAndNeuralEngine";
    case ComputeUnits::CPUAndGPU: return "CPUAndGPU";
    case ComputeUnits::CPUOnly: return "CPUOnly";
    }
    return "CPUAndGPU";
}

std::string format_shape(std::span<const std::int64_t> shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

// ---- Value ----

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        if (raw_) ort::api().ReleaseValue(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

Value::~Value() {
    if (raw_) ort::api().ReleaseValue(raw_);
}

Result<Value> Value::tensor(std::span<float> data, std::span<const std::int64_t> shape) {
    return make_tensor(data, shape);
}
Result<Value> Value::tensor(std::span<std::int32_t> data, std::span<const std::int64_t> shape) {
    return make_tensor(data, shape);
}
Result<Value> Value::tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
    return make_tensor(data, shape);
}

Result<ElementType> Value::element_type() const {
    auto info = shape_info(raw_);
    if (!info) return std::unexpected(info.error());
    ONNXTensorElementDataType type{};
    if (auto ok = ort::check(ort::api().GetTensorElementType(info->get(), &type)); !ok)
        return std::unexpected(ok.error());
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::Float;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementType::Int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::Int64;
    default: return ElementType::Other;
    }
}

Result<std::vector<std::int64_t>> Value::shape() const {
    auto info = shape_info(raw_);
    if (!info) return std::unexpected(info.error());
    return dims_of(info->get());
}

Result<std::size_t> Value::element_count() const {
    auto info = shape_info(raw_);
    if (!info) return std::unexpected(info.error());
    std::size_t count = 0;
    if (auto ok = ort::check(ort::api().GetTensorShapeElementCount(info->get(), &count)); !ok)
        return std::unexpected(ok.error());
    return count;
}

Result<std::span<const float>> Value::floats() const { return typed_data<float>(*this, ElementType::Float); }
Result<std::span<const std::int64_t>> Value::int64s() const {
    return typed_data<std::int64_t>(*this, ElementType::Int64);
}

// ---- Session ----

Session::Session(OrtSession* raw) : raw_(raw) {
    if (auto names = io_names(raw_, true)) input_names_ = std::move(*names);
    if (auto names = io_names(raw_, false)) output_names_ = std::move(*names);
}

Session::Session(Session&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)),
      input_names_(std::move(other.input_names_)),
      output_names_(std::move(other.output_names_)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (raw_) ort::api().ReleaseSession(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
        input_names_ = std::move(other.input_names_);
        output_names_ = std::move(other.output_names_);
    }
    return *this;
}

Session::~Session() {
    if (raw_) ort::api().ReleaseSession(raw_);
}

Result<std::vector<std::int64_t>> Session::input_shape(std::size_t index) const {
    OrtTypeInfo* raw_info = nullptr;
    if (auto ok = ort::check(ort::api().SessionGetInputTypeInfo(raw_, index, &raw_info)); !ok)
        return std::unexpected(ok.error());
    std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> info(raw_info);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by info
    if (auto ok = ort::check(ort::api().CastTypeInfoToTensorInfo(info.get(), &tensor)); !ok)
        return std::unexpected(ok.error());
    if (tensor == nullptr) return fail(ErrorKind::OnnxRuntime, "input is not a tensor");
    return dims_of(tensor);
}

Result<std::optional<std::string>> Session::metadata(std::string_view key) const {
    OrtModelMetadata* raw_metadata = nullptr;
    if (auto ok = ort::check(ort::api().SessionGetModelMetadata(raw_, &raw_metadata)); !ok)
        return std::unexpected(ok.error());
    std::unique_ptr<OrtModelMetadata, MetadataDeleter> metadata(raw_metadata);
    std::string key_text(key);
    char* value = nullptr;
    if (auto ok = ort::check(ort::api().ModelMetadataLookupCustomMetadataMap(metadata.get(), default_allocator(),
                                                                           key_text.c_str(), &value));
        !ok)
        return std::unexpected(ok.error());
    if (value == nullptr) return std::optional<std::string>{};
    return std::optional<std::string>(take_string(value));
}

Result<std::vector<Value>> Session::run(std::span<const char* const> input_names,
                                        std::span<const OrtValue* const> inputs,
                                        std::span<const char* const> output_names) const {
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
    OrtStatus* status = ort::api().Run(raw_, nullptr, input_names.data(), inputs.data(), inputs.size(),
                                       output_names.data(), output_names.size(), raw_outputs.data());
    std::vector<Value> outputs;
    outputs.reserve(raw_outputs.size());
    for (OrtValue* raw : raw_outputs) outputs.emplace_back(raw);
    if (auto ok = ort::check(status); !ok) return std::unexpected(ok.error());
    return outputs;
}

// ---- ModelConfig ----

Result<Session> ModelConfig::build_session(const std::filesystem::path& path) const {
    const OrtApi& api = ort::api();
    auto env = ort::env();
    if (!env) return std::unexpected(env.error());

    OrtSessionOptions* raw_options = nullptr;
    if (auto ok = ort::check(api.CreateSessionOptions(&raw_options)); !ok) return std::unexpected(ok.error());
    OptionsPtr options(raw_options);

    if (auto ok = ort::check(api.SetSessionGraphOptimizationLevel(options.get(), kGraphOptimization)); !ok)
        return std::unexpected(ok.error());
    if (auto ok = ort::check(api.SetIntraOpNumThreads(options.get(), static_cast<int>(intra_threads))); !ok)
        return std::unexpected(ok.error());
    if (auto ok = ort::check(api.SetInterOpNumThreads(options.get(), static_cast<int>(inter_threads))); !ok)
        return std::unexpected(ok.error());

    if (provider == ExecutionProvider::CoreML) {
        std::vector<const char*> keys{"MLComputeUnits"};
        std::vector<const char*> values{compute_units_text(compute_units).data()};
        if (model_cache_dir) {
            keys.push_back("ModelCacheDirectory");
            values.push_back(model_cache_dir->c_str());
        }
        // A machine without CoreML support still gets a working CPU session.
        if (OrtStatus* status = api.SessionOptionsAppendExecutionProvider(options.get(), "CoreML", keys.data(),
                                                                          values.data(), keys.size())) {
            log::write(log::Level::Error, kLogTarget,
                       fmt::format("Failed to register execution provider CoreML: {}", ort::take_message(status)));
        }
        if (auto ok = ort::check(api.DisableCpuMemArena(options.get())); !ok) return std::unexpected(ok.error());
    }

    if (session_hook && *session_hook) {
        SessionOptions handle(options.get());
        if (auto ok = (*session_hook)(handle); !ok) return fail(ErrorKind::OnnxRuntime, std::move(ok.error()));
    }

    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return fail(ErrorKind::OnnxRuntime, fmt::format("File at `{}` does not exist", path.string()));

    OrtSession* session = nullptr;
    if (auto ok = ort::check(api.CreateSession(*env, path.c_str(), options.get(), &session)); !ok)
        return std::unexpected(ok.error());
    return Session(session);
}

// ---- output readers ----

Result<Array3> extract_tensor_3d(const Value& value, std::string_view label) {
    auto data = value.floats();
    std::vector<std::int64_t> shape;
    if (data) {
        auto dims = value.shape();
        if (dims) shape = std::move(*dims);
        else data = std::unexpected(dims.error());
    }
    if (!data) return fail(ErrorKind::Model, fmt::format("Failed to extract {}: {}", label, data.error().cause()));
    if (shape.size() != 3)
        return fail(ErrorKind::Model, fmt::format("Expected 3D tensor for {}, got shape: {}", label, format_shape(shape)));
    Array3 out;
    std::size_t expected = 1;
    for (std::size_t i = 0; i < 3; ++i) {
        out.dims[i] = static_cast<std::size_t>(shape[i]);
        expected *= out.dims[i];
    }
    if (expected != data->size())
        return fail(ErrorKind::Model, fmt::format("Failed to reshape {}: shape {} needs {} elements, the tensor has {}",
                                                  label, format_shape(shape), expected, data->size()));
    out.data.assign(data->begin(), data->end());
    return out;
}

Result<std::int64_t> extract_first_i64(const Value& value, std::string_view label) {
    auto data = value.int64s();
    if (!data) return fail(ErrorKind::Model, fmt::format("Failed to extract {}: {}", label, data.error().cause()));
    if (data->empty()) return fail(ErrorKind::Model, fmt::format("Empty tensor for {}", label));
    return data->front();
}

}  // namespace wrenlet
