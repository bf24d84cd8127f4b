// The server's own folder under the temporary directory: every temporary
// file of the running server (uploads, conversions, pieces, the inference
// runtime's own files) goes there, so nothing of it is left in the shared
// directory once the server has gone.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace harkwell {

// A folder "harkwell-" and six random letters and digits, made with owner-only
// access and held under an exclusive lock for as long as the owner lives. The
// lock (released by the system when the process ends, however it ends) tells
// a folder of a live server from one left by a server that was killed.
class TempFolder {
public:
    // Makes the folder in base. The error is the operating system's.
    static std::expected<TempFolder, std::error_code> create(const std::filesystem::path& base);

    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // Removes the folder with everything in it (remove_tree); failures are ignored.
    ~TempFolder();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    TempFolder(std::filesystem::path path, int lock_fd) noexcept : path_(std::move(path)), lock_fd_(lock_fd) {}

    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// Removes path and everything under it while others may still be adding
// and deleting files there: a file or folder already gone counts as
// removed, and a folder that gained an entry meanwhile is emptied again (a
// bounded number of times). The error is the first the operating system
// gave that is not one of those.
std::error_code remove_tree(const std::filesystem::path& path);

// Removes the folders in base that servers left behind: those named like a
// TempFolder, owned by this user, whose lock nobody holds. A live server's
// folder is left alone. Returns how many were removed.
std::size_t remove_stale_folders(const std::filesystem::path& base);

}  // namespace harkwell
