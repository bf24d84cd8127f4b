#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tempfile.hpp"
#include "test_support.hpp"

namespace harkwell {
namespace {

using test::ScopedTmpDir;

TEST(TempFile, IsAnEmptyFileInTmpdirNamedWithSixRandomCharacters) {
    ScopedTmpDir dir;
    auto file = TempFile::create(".wav");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->path().parent_path(), dir.path());
    const std::string name = file->path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.tmp[A-Za-z0-9]{6}\.wav)"))) << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(file->path()));
    EXPECT_EQ(std::filesystem::file_size(file->path()), 0u);
}

TEST(TempFile, OwnerRemovesTheFileAndMovesOwnership) {
    ScopedTmpDir dir;
    std::filesystem::path path;
    {
        auto file = TempFile::create(".mp3");
        ASSERT_TRUE(file.has_value());
        path = file->path();
        std::optional<TempFile> moved(std::move(*file));
        EXPECT_EQ(moved->path(), path);
        { auto gone = std::move(file); }  // the moved-from owner removes nothing
        EXPECT_TRUE(std::filesystem::exists(path));
        // Writing in between (as ffmpeg does) changes nothing about removal.
        test::write_file(path, "data");
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(dir.entries().empty());
}

TEST(TempFile, ManyFilesGetDistinctNames) {
    ScopedTmpDir dir;
    std::vector<TempFile> files;
    std::set<std::string> names;
    for (int i = 0; i < 500; ++i) {
        auto file = TempFile::create(".wav");
        ASSERT_TRUE(file.has_value());
        names.insert(file->path().filename().string());
        files.push_back(std::move(*file));
    }
    EXPECT_EQ(names.size(), 500u);
    files.clear();
    EXPECT_TRUE(dir.entries().empty());
}

TEST(TempFile, UnusableDirectoryIsAnError) {
    ScopedTmpDir dir;
    ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
    auto file = TempFile::create(".wav");
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error() == std::errc::no_such_file_or_directory) << file.error().message();
}

}  // namespace
}  // namespace harkwell
