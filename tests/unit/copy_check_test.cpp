// The check of the server's copy after a store: which digest is asked for,
// and what the answers mean.
#include "upload/copy_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string chosen(const std::vector<std::string>& features) {
    const auto way = whole_file_digest(features);
    if (!way) return "none";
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
    for (const auto& c : cases) EXPECT_EQ(chosen(c.features), c.way);
}

TEST(CopyVerdicts, OnlyAnAnswerThatDiffersFails) {
    EXPECT_EQ(size_verdict(1000, 1000), CopyVerdict::same);
    EXPECT_EQ(size_verdict(0, 0), CopyVerdict::same);
    EXPECT_EQ(size_verdict(999, 1000), CopyVerdict::differs);
    EXPECT_EQ(size_verdict(1001, 1000), CopyVerdict::differs);
    EXPECT_EQ(size_verdict(std::nullopt, 1000), CopyVerdict::unchecked);

    const std::string local = "5eb63bbbe01eeed093cb22bb8f5acdc3";
    EXPECT_EQ(digest_verdict("5EB63BBBE01EEED093CB22BB8F5ACDC3", local), CopyVerdict::same);
    EXPECT_EQ(digest_verdict("5eb63bbbe01eeed093cb22bb8f5acdc4", local), CopyVerdict::differs);
    EXPECT_EQ(digest_verdict("5eb63bbb", local), CopyVerdict::differs);
    EXPECT_EQ(digest_verdict(std::nullopt, local), CopyVerdict::unchecked);
}

}  // namespace
