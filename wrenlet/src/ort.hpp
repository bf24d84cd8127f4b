// Internal access to ONNX Runtime's C API: the API table, the process-wide
// environment and status conversion.
#pragma once

#include <onnxruntime_c_api.h>

#include <string>

#include "wrenlet/error.hpp"

namespace wrenlet::ort {

const OrtApi& api();

// The process-wide environment, created on first use. Its logger forwards the
// runtime's messages to the package's log sink under the "ort" target.
Result<OrtEnv*> env();

// CPU memory description for tensors over caller-owned buffers.
const OrtMemoryInfo* cpu_memory();

// Takes ownership of status. Null is success.
Result<void> check(OrtStatus* status);

// The runtime's message of a non-null status, which is released.
std::string take_message(OrtStatus* status);

}  // namespace wrenlet::ort
