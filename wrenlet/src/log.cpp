#include "wrenlet/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace wrenlet::log {
namespace {

Sink default_sink() {
    return Sink{
        [](Level level, std::string_view) { return level <= Level::Warn; },
        [](Level level, std::string_view target, std::string_view message) {
            std::string line = level == Level::Error ? "ERROR " : "WARN ";
            line.append(target).append(": ").append(message).push_back('\n');
            std::fwrite(line.data(), 1, line.size(), stderr);
        },
    };
}

std::mutex sink_mutex;
std::shared_ptr<const Sink> current = std::make_shared<const Sink>(default_sink());

std::shared_ptr<const Sink> load() {
    std::lock_guard lock(sink_mutex);
    return current;
}

}  // namespace

void set_sink(Sink sink) {
    auto next = std::make_shared<const Sink>(std::move(sink));
    std::lock_guard lock(sink_mutex);
    current = std::move(next);
}

// A sink is the embedding program's code, called from inside the package and
// from the runtime's own frames, where an exception would end the process: a
// sink that throws counts as disabled and loses its line.
bool enabled(Level level, std::string_view target) {
    auto sink = load();
    try {
        return sink->enabled && sink->enabled(level, target);
    } catch (...) {
        return false;
    }
}

void write(Level level, std::string_view target, std::string_view message) {
    auto sink = load();
    try {
        if (sink->write && (!sink->enabled || sink->enabled(level, target))) sink->write(level, target, message);
    } catch (...) {
    }
}

}  // namespace wrenlet::log
