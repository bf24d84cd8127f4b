#include "ort.hpp"

#include <mutex>
#include <string_view>

#include "wrenlet/log.hpp"

namespace wrenlet::ort {
namespace {

log::Level level_of(OrtLoggingLevel severity) {
    switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: return log::Level::Trace;
    case ORT_LOGGING_LEVEL_INFO: return log::Level::Info;
    case ORT_LOGGING_LEVEL_WARNING: return log::Level::Warn;
    default: return log::Level::Error;
    }
}

// Called through the runtime's C interface, partly from its destructors:
// nothing may be thrown back into it, not even a failed allocation.
void forward_log(void*, OrtLoggingLevel severity, const char*, const char*, const char* code_location,
                 const char* message) noexcept {
    try {
        std::string line(message ? message : "");
        if (code_location && *code_location) line.append(" (").append(code_location).append(")");
        log::write(level_of(severity), log::kOrtTarget, line);
    } catch (...) {
    }
}

// The runtime filters before calling the logger, so ask it for the most
// detailed level the sink wants at the time the environment is made.
OrtLoggingLevel wanted_severity() {
    if (log::enabled(log::Level::Trace, log::kOrtTarget)) return ORT_LOGGING_LEVEL_VERBOSE;
    if (log::enabled(log::Level::Info, log::kOrtTarget)) return ORT_LOGGING_LEVEL_INFO;
    if (log::enabled(log::Level::Warn, log::kOrtTarget)) return ORT_LOGGING_LEVEL_WARNING;
    return ORT_LOGGING_LEVEL_ERROR;
}

}  // namespace

const OrtApi& api() {
    static const OrtApi* table = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return *table;
}

std::string take_message(OrtStatus* status) {
    std::string message = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return message;
}

Result<void> check(OrtStatus* status) {
    if (status == nullptr) return {};
    return std::unexpected(Error::onnx(take_message(status)));
}

Result<OrtEnv*> env() {
    // The environment lives for the whole process: sessions may be dropped
    // during static destruction and must still find it.
    static std::mutex mutex;
    static OrtEnv* instance = nullptr;
    std::lock_guard lock(mutex);
    if (instance == nullptr) {
        OrtEnv* made = nullptr;
        if (auto ok = check(api().CreateEnvWithCustomLogger(forward_log, nullptr, wanted_severity(), "wrenlet", &made));
            !ok)
            return std::unexpected(ok.error());
        instance = made;
    }
    return instance;
}

const OrtMemoryInfo* cpu_memory() {
    static OrtMemoryInfo* info = [] {
        OrtMemoryInfo* made = nullptr;
        OrtStatus* status = api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &made);
        if (status != nullptr) api().ReleaseStatus(status);
        return made;
    }();
    return info;
}

}  // namespace wrenlet::ort
