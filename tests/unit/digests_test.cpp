// The digest catalogue: the digests FEAT offers and the choice among them,
// the local digest of a file or its prefix, and MyFTP::md5_calc.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "ftps/unique_fd.hpp"
#include "temp_dir.hpp"
#include "upload/digests.hpp"
#include "upload/uploader.hpp"

namespace {

// Checks local hashing and the choice of digest from a server's feature lines, without any server.
// Files written to a temporary directory are hashed by path through the uploader, or by descriptor
// up to a given length, and compared with published values, the md5sum command or a separate file
// holding the same bytes. The feature tests turn the chosen digests into short strings, so that
// kind, name, local algorithm and order are all compared at once.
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
    for (const auto& c : cases) {
        const auto file = tmp.write("in", c.input);
        EXPECT_EQ(ftp.md5_calc(file.string()), c.md5) << '"' << c.input << '"';
        EXPECT_EQ(ftp.get_filesize(file.string()), c.input.size());
    }
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low end of a 32-bit output, so zero bytes and line ends may occur too.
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
    // Zeroed and one longer than the 32 hex digits read, so the text stays terminated. On a failed
    // start or short read the function returns words that can equal no digest, which makes the
    // comparison fail.
    char out[33] = {};
    if (!pipe || std::fread(out, 1, 32, pipe.get()) != 32) return "md5sum failed";
    return out;
}

// Sizes around the read piece of 8096 bytes, and one of several MiB.
TEST_F(Digest, MatchesMd5sumAcrossPieceBoundaries) {
    // Against a piece of 8096, these leave one byte short, an exact fit, one byte over, three
    // exact pieces, and three plus one byte. The last size, 7340045, is 906 full pieces and 5069
    // bytes.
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
    // The link's own size would be the length of the path it holds, so 10000 shows that the target
    // was measured.
    EXPECT_EQ(ftp.get_filesize(link.string()), 10000u);
    EXPECT_EQ(ftp.md5_calc(link.string()), ftp.md5_calc(target.string()));
}

TEST_F(Digest, DirectoryAndMissingPath) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    // A directory has a size that stat reports, so asking for it succeeds; only hashing it fails.
    EXPECT_EQ(ftp.get_filesize(tmp.path().string()), static_cast<std::uint64_t>(st.st_size));
    EXPECT_THROW(ftp.md5_calc(tmp.path().string()), std::system_error);

    const auto missing = (tmp.path() / "missing").string();
    EXPECT_THROW(ftp.md5_calc(missing), std::system_error);
    EXPECT_THROW(ftp.get_filesize(missing), std::system_error);
}

std::string chosen(const std::vector<std::string>& features) {
    const auto way = whole_file_digest(features);
    if (!way) return "none";
    // The parentheses are needed because + binds tighter than the conditional. A result reads
    // kind, name, local algorithm, then display name, as in "hash:SHA-1/SHA1 SHA-1"; the star in
    // the feature line is not part of the name.
    return (way->kind == ftps::DigestCommand::Kind::command ? "cmd:" : "hash:") + way->name + "/" +
           way->local_algorithm + " " + digest_display_name(*way);
}

TEST(WholeFileDigest, StrongestOfferedFirst) {
    const struct {
        std::vector<std::string> features;
        std::string way;
    } cases[] = {
        // ProFTPD with mod_digest: its SHA-256 command.
        {{"AUTH TLS", "HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;", "RANG STREAM", "SIZE", "XCRC", "XMD5", "XSHA",
          "XSHA1", "XSHA256", "XSHA512"},
         "cmd:XSHA256/SHA256 SHA-256"},
        // A stronger digest by HASH beats a weaker command.
        {{"XMD5", "XSHA1", "HASH SHA-512;MD5"}, "hash:SHA-512/SHA512 SHA-512"},
        {{"HASH SHA-1*;MD5"}, "hash:SHA-1/SHA1 SHA-1"},
        // No RANG is needed for a whole file.
        {{"hash md5"}, "hash:MD5/MD5 MD5"},
        {{"xmd5"}, "cmd:XMD5/MD5 MD5"},
        // Unknown digests, and feature words that merely start alike.
        {{"XSHA256X", "XCRC", "HASH CRC32", "HASH", "SIZE"}, "none"},
        {{}, "none"},
    };
    // The first case offers both XSHA256 and XSHA512 and expects SHA-256, so preference does not
    // simply follow digest length. It also expects the command over HASH for the same algorithm.
    for (const auto& c : cases) EXPECT_EQ(chosen(c.features), c.way);
}

std::vector<std::string> names_of(const std::vector<ftps::DigestCommand>& digests) {
    std::vector<std::string> out;
    for (const auto& way : digests) {
        out.push_back((way.kind == ftps::DigestCommand::Kind::command ? "cmd:" : "hash:") + way.name + "/" +
                      way.local_algorithm);
    }
    return out;
}

TEST(RangeDigests, FromFeatureLines) {
    using V = std::vector<std::string>;
    const struct {
        V features;
        V ways;
    } cases[] = {
        // ProFTPD with mod_digest: its commands first, then HASH with RANG.
        {{"AUTH TLS", "HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;", "RANG STREAM", "REST STREAM", "SIZE", "XCRC",
          "XMD5", "XSHA", "XSHA1", "XSHA256", "XSHA512"},
         {"cmd:XSHA256/SHA256", "cmd:XSHA512/SHA512", "cmd:XSHA1/SHA1", "cmd:XMD5/MD5", "hash:SHA-256/SHA256",
          "hash:SHA-512/SHA512", "hash:SHA-1/SHA1", "hash:MD5/MD5"}},
        // HASH without RANG cannot hash a range.
        {{"HASH SHA-256;MD5", "SIZE"}, {}},
        {{"RANG STREAM", "hash md5;sha-1*"}, {"hash:SHA-1/SHA1", "hash:MD5/MD5"}},
        // Unknown digests, lower case and feature words that merely start alike.
        {{"xmd5", "XSHA256X", "XCRC", "HASH CRC32"}, {"cmd:XMD5/MD5"}},
        {{}, {}},
    };
    // Vectors compare element by element, so order counts: with "md5;sha-1*" offered, SHA-1 must
    // still come out ahead of MD5.
    for (const auto& c : cases) EXPECT_EQ(names_of(range_digests(c.features)), c.ways);
}

TEST(LocalPrefixDigest, HashesExactlyThePrefixWithoutMovingTheOffset) {
    TempDir tmp;
    // Longer than one read piece, so that the prefix spans several.
    std::string content;
    // Running numbers keep the text from repeating with a fixed period, so a piece read from the
    // wrong place would change the digest. The first 11 bytes, for example, are "0,1,2,3,4,5".
    for (int i = 0; content.size() < 600 * 1024; ++i) content += std::to_string(i) + ",";
    const auto path = tmp.write("f", content);
    ftps::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    // Starts away from zero: hashing from the current offset would skip 17 bytes and miss the
    // expected digest. The same value is checked again after all the prefixes are hashed.
    ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);

    // Against a digest of the prefix written out as a file of its own.
    for (const std::uint64_t length : {std::uint64_t{1}, std::uint64_t{11}, std::uint64_t{262144},
                                       std::uint64_t{262145}, std::uint64_t{content.size()}}) {
        // This file ends exactly at the prefix, so bytes hashed beyond the length in the long file
        // would show as a mismatch. 262144 and 262145 lie on either side of 256 KiB.
        const auto prefix = tmp.write("prefix", content.substr(0, length));
        ftps::UniqueFd whole(::open(prefix.c_str(), O_RDONLY));
        for (const char* algorithm : {"MD5", "SHA256"}) {
            EXPECT_EQ(local_prefix_digest(fd.get(), path.string(), algorithm, length),
                      local_prefix_digest(whole.get(), prefix.string(), algorithm, length))
                << algorithm << ' ' << length;
        }
    }
    // A zero length is valid and gives the digest of empty input, the same value as the first case
    // of the RFC suite.
    EXPECT_EQ(local_prefix_digest(fd.get(), path.string(), "MD5", 0), "d41d8cd98f00b204e9800998ecf8427e");
    const auto hello = tmp.write("hello", "hello world, and more");
    ftps::UniqueFd h(::open(hello.c_str(), O_RDONLY));
    EXPECT_EQ(local_prefix_digest(h.get(), hello.string(), "MD5", 11), "5e998153795ed80c08aaba4f4dce4f64");
    EXPECT_EQ(local_prefix_digest(h.get(), hello.string(), "SHA256", 11),
              "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
    // The file holds 21 bytes, so a prefix of 1000 must throw rather than return the digest of
    // what little there is.
    EXPECT_THROW(local_prefix_digest(h.get(), hello.string(), "MD5", 1000), std::runtime_error);
}

TEST(SameDigest, IgnoresCaseOnly) {
    EXPECT_TRUE(same_digest("5EB63BBBE01EEED093CB22BB8F5ACDC3", "5e998153795ed80c08aaba4f4dce4f64"));
    EXPECT_FALSE(same_digest("5e998153795ed80c08aaba4f4dce4f64", "5ec27cb20c61da3fdbb5650624e2a043"));
    EXPECT_FALSE(same_digest("5eb63bbb", "5e998153795ed80c08aaba4f4dce4f64"));
    // Two empty strings are equal as text but must not count as matching digests, or an absent
    // digest on both sides would pass as agreement.
    EXPECT_FALSE(same_digest("", ""));
}

}  // namespace
