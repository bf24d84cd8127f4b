// Temporary files in the system temporary directory, removed by their owner.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace harkwell {

// An empty file named ".tmp", six random letters and digits and a suffix,
// made in the system temporary directory (TMPDIR when set). The file exists
// from create() until the owner is destroyed; it is then removed and a failed
// removal is ignored. Ownership moves; a moved-from owner removes nothing.
class TempFile {
public:
    // Creates the file exclusively (a name already taken is never reused) and
    // closes it. The error is the operating system's.
    static std::expected<TempFile, std::error_code> create(std::string_view suffix);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    explicit TempFile(std::filesystem::path path) noexcept : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

// The directory temporary files go to: TMPDIR when it is set and not empty,
// otherwise /tmp.
std::filesystem::path temp_directory();

}  // namespace harkwell
