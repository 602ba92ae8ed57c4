/*
 * Checks the MD5 digest and file size that MyFTP computes for local files. Known digests come
 * first, then pseudo-random files whose expected digest is obtained by running the md5sum command.
 * The last tests cover symbolic links, directories and missing paths, where failures must arrive
 * as std::system_error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "temp_dir.hpp"
#include "upload/uploader.hpp"

namespace {

// GoogleTest builds a new fixture for each test, so no test sees another's TempDir or MyFTP
// object.
class Digest : public testing::Test {
protected:
    TempDir tmp;
    MyFTP ftp;
};

// The test suite of RFC 1321, appendix A.5.
TEST_F(Digest, Rfc1321Suite) {
    const struct {
        std::string input, md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // One ftp object handles all cases in turn, so digest state carried over from an earlier file
    // would show up as a mismatch.
    for (const auto& c : cases) {
        const auto file = tmp.write("in", c.input);
        EXPECT_EQ(ftp.md5_calc(file.string()), c.md5) << '"' << c.input << '"';
        EXPECT_EQ(ftp.get_filesize(file.string()), c.input.size());
    }
}

// The standard fixes the output of mt19937 for a given seed, so a failing size can be reproduced
// with the same bytes. The cast keeps the low 8 bits of each number, so zero bytes and newlines
// occur too.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The md5sum command's answer for a file.
std::string md5sum(const std::filesystem::path& file) {
    const std::string cmd = "md5sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    // One byte more than the 32 hex digits, zeroed, so the result is a terminated string.
    char out[33] = {};
    // The text returned on failure can never equal a digest, so a missing md5sum makes the
    // comparison fail instead of passing unnoticed.
    if (!pipe || std::fread(out, 1, 32, pipe.get()) != 32) return "md5sum failed";
    return out;
}

// Sizes around the read piece of 8096 bytes, and one of several MiB.
TEST_F(Digest, MatchesMd5sumAcrossPieceBoundaries) {
    // 8097 leaves a last piece of one byte, while 3 * 8096 = 24288 ends exactly on a piece
    // boundary.
    for (const std::size_t size : {8095u, 8096u, 8097u, 3u * 8096u, 3u * 8096u + 1u, 7u * 1024u * 1024u + 13u}) {
        const auto file = tmp.write("data", random_bytes(size, static_cast<unsigned>(size)));
        EXPECT_EQ(ftp.md5_calc(file.string()), md5sum(file)) << size;
        EXPECT_EQ(ftp.get_filesize(file.string()), size);
    }
}

TEST_F(Digest, SymbolicLinkIsFollowed) {
    const auto target = tmp.write("target", std::string(10000, 'z'));
    const auto link = tmp.path() / "link";
    std::filesystem::create_symlink(target, link);
    // A link's own size would be the length of its target path, so 10000 shows that the target was
    // measured.
    EXPECT_EQ(ftp.get_filesize(link.string()), 10000u);
    EXPECT_EQ(ftp.md5_calc(link.string()), ftp.md5_calc(target.string()));
}

TEST_F(Digest, DirectoryAndMissingPath) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    // A directory's size depends on the file system, so the expected value comes from stat; only
    // the digest must fail.
    EXPECT_EQ(ftp.get_filesize(tmp.path().string()), static_cast<std::uint64_t>(st.st_size));
    EXPECT_THROW(ftp.md5_calc(tmp.path().string()), std::system_error);

    const auto missing = (tmp.path() / "missing").string();
    EXPECT_THROW(ftp.md5_calc(missing), std::system_error);
    EXPECT_THROW(ftp.get_filesize(missing), std::system_error);
}

}  // namespace
