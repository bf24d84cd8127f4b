#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "temp_folder.hpp"
#include "test_support.hpp"

namespace harkwell {
namespace {

using test::ScopedTmpDir;
namespace fs = std::filesystem;

TEST(TempFolder, IsAPrivateFolderRemovedWithItsContent) {
    ScopedTmpDir dir;
    fs::path path;
    {
        auto folder = TempFolder::create(dir.path());
        ASSERT_TRUE(folder.has_value()) << folder.error().message();
        path = folder->path();
        EXPECT_EQ(path.parent_path(), dir.path());
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("harkwell-[A-Za-z0-9]{6}"))) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directory(path / "inner");
        test::write_file(path / "inner" / "x.wav", "bytes");
        // Nothing but the folder itself sits in the directory.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{path.filename().string()});
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(TempFolder::create(dir.path() / "missing").has_value());
}

// A folder is stale when nobody holds its lock: its server has gone. A live
// one (here: another owner in this very process) and everything not named
// like a folder stay.
TEST(TempFolder, OnlyFoldersOfGoneServersAreRemoved) {
    ScopedTmpDir dir;
    auto live = TempFolder::create(dir.path());
    ASSERT_TRUE(live.has_value());
    test::write_file(live->path() / "upload.wav", "live");
    const fs::path dead = dir.path() / "harkwell-Ab3dE9";
    fs::create_directories(dead / "deep");
    test::write_file(dead / "deep" / ".tmpABCDEF.wav", "left behind");
    const fs::path other_name = dir.path() / "harkwell-toolong";
    fs::create_directory(other_name);
    const fs::path link = dir.path() / "harkwell-Zz0000";
    fs::create_directory_symlink(other_name, link);
    test::write_file(dir.path() / "harkwell-abcdef", "a file, not a folder");

    EXPECT_EQ(remove_stale_folders(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live->path() / "upload.wav"));
    EXPECT_TRUE(fs::exists(other_name));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "harkwell-abcdef"));
    EXPECT_EQ(remove_stale_folders(dir.path()), 0u);
}

}  // namespace
}  // namespace harkwell
