// Collects the package's log lines while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "wrenlet/log.hpp"

namespace wrenlet::testing {

struct LoggedLine {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture() {
        log::set_sink({[](log::Level, std::string_view) { return true; },
                       [this](log::Level level, std::string_view target, std::string_view message) {
                           std::lock_guard lock(mutex_);
                           lines_.push_back({level, std::string(target), std::string(message)});
                       }});
    }
    ~LogCapture() { log::set_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

}  // namespace wrenlet::testing
