// harkwell: the speech server. Start-up in a fixed order: runtime, logging,
// command line, application state, optional preload, router, bind, serve.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli.hpp"
#include "config.hpp"
#include "disk_budget.hpp"
#include "logging.hpp"
#include "temp_folder.hpp"
#include "tempfile.hpp"
#include "termination.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace {

constexpr std::string_view kTarget = "harkwell_rs";
constexpr std::string_view kServerTarget = "harkwell_rs::server";

[[noreturn]] void fatal(std::string_view what, std::string_view cause) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(cause.size()),
                 cause.data());
    std::abort();
}

// Every connection holds a descriptor, and an upload on its way to its
// temporary file a second, while the soft limit is often a small fraction of
// what the system allows; out of descriptors, the server would stop
// accepting. Raised as far as the hard limit lets, quietly when it cannot.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // An unlimited hard limit still ends at the kernel's per-process bound.
    constexpr rlim_t kCeiling = rlim_t{1} << 20;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kCeiling : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int fail(const std::string& diagnostic) {
    std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
    return EXIT_FAILURE;
}

// The server's own folder under the temporary directory, made the process's
// temporary directory (the inference runtime's files go there too); removed
// when main returns or a termination signal ends the process. Folders of
// servers that were killed are removed first. Without it the server still
// runs, its files in the temporary directory itself.
std::optional<harkwell::TempFolder> make_temp_folder() {
    const std::filesystem::path base = harkwell::temp_directory();
    harkwell::remove_stale_folders(base);
    auto folder = harkwell::TempFolder::create(base);
    if (!folder) {
        harkwell::logging::warn(kTarget, fmt::format("Cannot create a temporary folder in {}: {}",
                                                     harkwell::debug_path(base), folder.error().message()));
        return std::nullopt;
    }
    ::setenv("TMPDIR", folder->path().c_str(), 1);
    harkwell::remove_at_termination(folder->path());
    return std::move(*folder);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the blocked
    // termination signals.
    harkwell::take_termination_signals();
    // A write to a connection the peer has closed fails with an error rather
    // than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    auto runtime = harkwell::Runtime::build();
    if (!runtime) fatal("Failed building the Runtime", runtime.error());

    try {
        harkwell::logging::init();
    } catch (const std::exception& e) {
        fatal("Unable to install global subscriber", e.what());
    }

    harkwell::Args args = harkwell::parse_args(argc, argv);
    const std::optional<harkwell::TempFolder> temp_folder = make_temp_folder();
    // Where the conversions go, the server's folder or the directory itself.
    if (const auto free = harkwell::free_space(harkwell::temp_directory())) {
        harkwell::conversion_budget().reset(
            static_cast<std::uint64_t>(static_cast<double>(*free) * harkwell::limits::kConversionDiskShare));
    }
    bool preload = args.load_transcription_model;
    harkwell::AppState state = harkwell::build_app_state(std::move(args));

    if (!state.ffmpeg_dir) {
        harkwell::logging::warn(kTarget, "FFMPEG not found - audio conversion will be unavailable");
    } else {
        harkwell::logging::info(kTarget, fmt::format("FFMPEG available at: {}",
                                                     harkwell::debug_path(*state.ffmpeg_dir / "ffmpeg")));
    }

    if (preload) {
        harkwell::logging::info(kTarget, "--load-transcription-model flag set, pre-loading model...");
        // Before any listener exists, so no request races with the load.
        if (auto loaded = state.transcriber->preload(); !loaded) return fail(loaded.error().diagnostic());
    }

    auto shared = std::make_shared<const harkwell::AppState>(std::move(state));
    std::string address = fmt::format("{}:{}", shared->host, shared->port);
    auto router = harkwell::build_router(shared);

    harkwell::logging::info(kServerTarget, fmt::format("Starting Harkwell API server on {}", address));
    harkwell::logging::info(kServerTarget, fmt::format("Model directory: {}", harkwell::debug_path(shared->model_dir)));

    auto acceptor = harkwell::bind_listener((*runtime)->main(), address);
    if (!acceptor) return fail(acceptor.error().debug());

    harkwell::serve(**runtime, std::move(*acceptor), std::move(router));
}
