// Path handling: absolute paths, remote paths, splitpath.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "upload/uploader.hpp"

namespace fs = std::filesystem;

namespace {

class AbsolutePath : public testing::Test {
protected:
    AbsolutePath() {
        fs::create_directories(tmp.path() / "a" / "b");
        tmp.write("a/f.txt", "x");
        fs::create_symlink(tmp.path() / "a" / "f.txt", tmp.path() / "link");
        fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
    }
    // Members are built in this order and destroyed in reverse: root and cwd both need tmp's path,
    // and cwd must go before the directory it points into.
    TempDir tmp;
    const std::string root = tmp.path().string();
    ScopedCwd cwd{tmp.path()};
};

TEST_F(AbsolutePath, NormalisesTextually) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a/f.txt", root + "/a/f.txt"},
        {"./a/./b/../f.txt", root + "/a/f.txt"},
        {"a//b///", root + "/a/b"},
        {"", root},
        {".", root},
        {root + "//a/../a/f.txt", root + "/a/f.txt"},
        {"link", root + "/link"},  // the link itself, not its target
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_absolute_path(c.in), c.out) << "for " << c.in;
}

TEST_F(AbsolutePath, NothingThereRaisesWithTheAbsolutePath) {
    // A link whose target is absent counts as nothing there, ~ is an ordinary name that is not
    // expanded, and nothing can exist below a regular file.
    for (const std::string name : {"nope.txt", "dangling", "~/a/f.txt", "a/f.txt/x"}) {
        try {
            get_absolute_path(name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const PathNotFound& e) {
            EXPECT_EQ(std::string(e.what()), "路径不存在: " + root + "/" + name);
        }
    }
}

TEST(RemotePath, JoinsWithExactlyOneAddedSlash) {
    EXPECT_EQ(generate_remote_path("/ftp-download/tarnwick/", "f.bin"), "/ftp-download/tarnwick/f.bin");
    EXPECT_EQ(generate_remote_path("/ftp-download/tarnwick", "f.bin"), "/ftp-download/tarnwick/f.bin");
    EXPECT_EQ(generate_remote_path("", "f.bin"), "/f.bin");
}

// The directory keeps its trailing slash, so dir + name gives the input back, even when either
// half is empty.
TEST(SplitPath, SplitsAtTheLastSlash) {
    MyFTP ftp;
    const struct {
        std::string in, dir, name;
    } cases[] = {
        {"/ftp-download/tarnwick/f.bin", "/ftp-download/tarnwick/", "f.bin"},
        {"/f", "/", "f"},
        {"dir/", "dir/", ""},
        {"plain", "", "plain"},
        {"a b/c d.txt", "a b/", "c d.txt"},
    };
    for (const auto& c : cases) {
        const auto [dir, name] = ftp.splitpath(c.in);
        EXPECT_EQ(dir, c.dir) << c.in;
        EXPECT_EQ(name, c.name) << c.in;
    }
}

}  // namespace
