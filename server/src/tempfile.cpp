#include "tempfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

namespace harkwell {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kRandomChars = 6;
// 62^6 names: a collision loop this long means something else is wrong
// (for example a directory that reports EEXIST for everything).
constexpr int kMaxAttempts = 256;

std::string random_name(std::string_view suffix) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < kRandomChars; ++i) name += kAlphabet[pick(engine)];
    name += suffix;
    return name;
}

}  // namespace

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

std::expected<TempFile, std::error_code> TempFile::create(std::string_view suffix) {
    const std::filesystem::path dir = temp_directory();
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::filesystem::path path = dir / random_name(suffix);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return TempFile(std::move(path));
        }
        if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
}

}  // namespace harkwell
