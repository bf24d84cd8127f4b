#include "wrenlet/error.hpp"

namespace wrenlet {

std::string_view error_prefix(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::Io: return "IO error: ";
    case ErrorKind::OnnxRuntime: return "ONNX Runtime error: ";
    case ErrorKind::Audio: return "Audio processing error: ";
    case ErrorKind::Model: return "Model error: ";
    case ErrorKind::Tokenizer: return "Tokenizer error: ";
    case ErrorKind::Config: return "Config error: ";
    }
    return "";
}

std::string Error::display() const {
    std::string out(error_prefix(kind_));
    out += cause_;
    return out;
}

}  // namespace wrenlet
