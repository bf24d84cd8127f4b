#include "temp_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harkwell {
namespace {

constexpr std::string_view kPrefix = "harkwell-";
// Where a folder is made and locked before it takes its name, so that no
// starting server ever finds it unlocked under that name.
constexpr std::string_view kStagingPrefix = ".harkwell-";
constexpr std::size_t kRandomChars = 6;
constexpr int kMaxAttempts = 16;
// Passes over a folder that others keep adding to before remove_tree gives
// up; each is a full sweep, so only a writer outpacing whole sweeps lasts.
constexpr int kRemovePasses = 64;

std::error_code last_error() { return {errno, std::system_category()}; }

bool gone(int error) { return error == ENOENT || error == ENOTDIR; }

// Empties the folder dir_fd names, depth first; false at the first failure
// that is not an entry already gone, with errno kept in error.
bool empty_folder(int dir_fd, std::error_code& error) {
    const int listing = ::dup(dir_fd);
    if (listing < 0) {
        error = last_error();
        return false;
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        error = last_error();
        ::close(listing);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0 || gone(errno)) continue;
        if (errno != EISDIR && errno != EPERM) {
            if (ok) error = last_error();
            ok = false;
            continue;
        }
        const int sub = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (gone(errno)) continue;
            if (ok) error = last_error();
            ok = false;
            continue;
        }
        std::error_code inner;
        const bool emptied = empty_folder(sub, inner);
        ::close(sub);
        if (!emptied) {
            if (ok) error = inner;
            ok = false;
            continue;
        }
        if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) == 0 || gone(errno)) continue;
        if (ok) error = last_error();
        ok = false;
    }
    ::closedir(dir);
    return ok;
}

bool is_folder_name(std::string_view name) {
    if (name.size() != kPrefix.size() + kRandomChars || !name.starts_with(kPrefix)) return false;
    for (const char c : name.substr(kPrefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// Renames without replacing: a folder of that name, even an empty one, is
// another server's.
int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a check just before is the next best.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

}  // namespace

std::expected<TempFolder, std::error_code> TempFolder::create(const std::filesystem::path& base) {
    const std::string pattern = (base / (std::string(kStagingPrefix) + std::string(kRandomChars, 'X'))).string();
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) return std::unexpected(last_error());
        const std::filesystem::path staging(name.data());
        const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            const std::error_code error = last_error();
            if (fd >= 0) ::close(fd);
            ::rmdir(staging.c_str());
            return std::unexpected(error);
        }
        const std::string random = staging.filename().string().substr(kStagingPrefix.size());
        std::filesystem::path path = base / (std::string(kPrefix) + random);
        if (rename_new(staging, path) == 0) return TempFolder(std::move(path), fd);
        const std::error_code error = last_error();
        ::close(fd);
        ::rmdir(staging.c_str());
        if (error != std::errc::file_exists) return std::unexpected(error);
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

TempFolder::~TempFolder() {
    if (!path_.empty()) remove_tree(path_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::error_code remove_tree(const std::filesystem::path& path) {
    std::error_code error;
    for (int pass = 0; pass < kRemovePasses; ++pass) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (gone(errno)) return {};
            return last_error();
        }
        const bool emptied = empty_folder(fd, error);
        ::close(fd);
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
        // Not empty: an entry came in after the sweep, or one could not go.
        if (errno != ENOTEMPTY && errno != EEXIST) return last_error();
        if (!emptied) return error;
    }
    return std::make_error_code(std::errc::directory_not_empty);
}

std::size_t remove_stale_folders(const std::filesystem::path& base) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(base, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path path = it->path();
        if (!is_folder_name(path.filename().string())) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is free only when the server that made the folder is gone.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !remove_tree(path)) ++removed;
        ::close(fd);
    }
    return removed;
}

}  // namespace harkwell
