/*
 * Tests the decision whether a broken-off upload may resume, and the digests that compare the part
 * already sent. The decision table gives one fixed identity to both the recorded and the current
 * upload, changes at most one field of the current one, and varies the count and the server's
 * size. The other tests cover the identity taken from a file status, the choice and order of range
 * hashes from feature lines, the digest of a file's first bytes, and the comparison of two
 * digests. No server takes part: the inputs are plain values and temporary files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "ftps/unique_fd.hpp"
#include "temp_dir.hpp"
#include "upload/prefix_check.hpp"
#include "upload/resume.hpp"

namespace {

// The common baseline of both sides. Each call builds a new object, so changing one side leaves
// the other as it was. The size of 1000 is the bound against which the table's counts and remote
// sizes are chosen.
UploadIdentity identity() {
    UploadIdentity id;
    id.device = 2049;
    id.inode = 77;
    id.size = 1000;
    id.modified = {1765843200, 100};
    id.changed = {1765843200, 200};
    id.server = "127.0.0.1:10021";
    id.login = "alice";
    id.remote_path = "/ftp-download/tarnwick/data.bin";
    return id;
}

// One row: how the upload now differs from the recorded one, the count
// and the server's size, and whether they allow a resume.
struct DecisionCase {
    const char* what;
    // A plain function pointer is enough, because the table's lambdas capture nothing and so
    // convert to it.
    void (*change)(UploadIdentity&);
    std::optional<std::uint64_t> count;  // nothing: no position record
    std::optional<std::uint64_t> remote;
    bool offered;
};

// For rows that test the numbers alone: the current identity stays equal to the recorded one.
void same(UploadIdentity&) {}

class ResumeDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(ResumeDecision, FollowsTheConditions) {
    const DecisionCase& c = GetParam();
    ResumeFacts facts;
    // Without a count the record stays unset, which is a different case from a record whose count
    // is zero; the table has a row for each.
    if (c.count) facts.earlier = PositionRecord{*c.count, identity()};
    facts.now = identity();
    // Only the current side is changed. The row "grown", for instance, sets a size of 1001 against
    // the recorded 1000.
    c.change(facts.now);
    facts.remote_size = c.remote;
    EXPECT_EQ(resume_offered(facts), c.offered) << c.what;
}

// With equal identities, the accepted rows have a remote size from 1 to 999, below the local 1000,
// and a count no smaller than it. So count 600 with 500 held is accepted, while count 400 with 500
// held is not, as the server has 100 bytes more than were counted. Count 2000 with 1500 held fails
// although the count covers it, since 1500 exceeds the local size.
INSTANTIATE_TEST_SUITE_P(
    Table, ResumeDecision,
    testing::Values(
        DecisionCase{"typical break", same, 600, 500, true},
        DecisionCase{"server holds all the count allows", same, 500, 500, true},
        DecisionCase{"one byte held", same, 1, 1, true},
        DecisionCase{"all but one byte", same, 999, 999, true},
        DecisionCase{"no position record", same, std::nullopt, 500, false},
        DecisionCase{"size unknown", same, 600, std::nullopt, false},
        DecisionCase{"empty remote file", same, 600, 0, false},
        DecisionCase{"remote complete", same, 1000, 1000, false},
        DecisionCase{"remote larger than local", same, 2000, 1500, false},
        DecisionCase{"remote holds more than was sent", same, 400, 500, false},
        DecisionCase{"count zero", same, 0, 500, false},
        // Another file, or the same one changed, or another destination.
        DecisionCase{"another device", [](UploadIdentity& id) { id.device = 2050; }, 600, 500, false},
        DecisionCase{"another inode", [](UploadIdentity& id) { id.inode = 78; }, 600, 500, false},
        DecisionCase{"grown", [](UploadIdentity& id) { id.size = 1001; }, 600, 500, false},
        DecisionCase{"modified a nanosecond later", [](UploadIdentity& id) { ++id.modified.tv_nsec; }, 600, 500, false},
        DecisionCase{"modification time put back, status changed",
                     [](UploadIdentity& id) { id.changed.tv_sec += 5; }, 600, 500, false},
        DecisionCase{"another server", [](UploadIdentity& id) { id.server = "127.0.0.2:10021"; }, 600, 500, false},
        DecisionCase{"another port", [](UploadIdentity& id) { id.server = "127.0.0.1:21"; }, 600, 500, false},
        DecisionCase{"another login", [](UploadIdentity& id) { id.login = "bob"; }, 600, 500, false},
        DecisionCase{"another remote path",
                     [](UploadIdentity& id) { id.remote_path = "/ftp-download/other/data.bin"; }, 600, 500, false}),
    [](const testing::TestParamInfo<DecisionCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, and names must be unique
        // within the suite. "one byte held" becomes "one_byte_held"; two descriptions that differ
        // only in punctuation would collide.
        std::string name = info.param.what;
        for (char& ch : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(UploadIdentity, TakenFromTheFileStatus) {
    // The numbers differ from field to field, so that a mix-up, such as taking the modification
    // time's 9 for the change time's 11, fails an expectation.
    struct stat st {};
    st.st_dev = 5;
    st.st_ino = 6;
    st.st_size = 7;
    st.st_mtim = {8, 9};
    st.st_ctim = {10, 11};
    const UploadIdentity id = upload_identity(st, "127.0.0.1:10021", "alice", "/d/f");
    EXPECT_EQ(id.device, 5u);
    EXPECT_EQ(id.inode, 6u);
    EXPECT_EQ(id.size, 7u);
    EXPECT_EQ(id.modified.tv_nsec, 9);
    EXPECT_EQ(id.changed.tv_sec, 10);
    EXPECT_EQ(id.changed.tv_nsec, 11);
    EXPECT_EQ(id.server, "127.0.0.1:10021");
}

// Flattens each way to one string, such as "hash:SHA-1/SHA1", so that whole lists can be compared
// and a failure prints readably.
std::vector<std::string> names_of(const std::vector<RangeHash>& ways) {
    std::vector<std::string> out;
    for (const auto& way : ways) {
        out.push_back((way.kind == RangeHash::Kind::command ? "cmd:" : "hash:") + way.name + "/" +
                      way.local_algorithm);
    }
    return out;
}

TEST(RangeHashes, FromFeatureLines) {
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
    // Comparing vectors checks the order too: SHA256, SHA512, SHA1, then MD5, whatever order the
    // feature lines have, with the commands before the HASH algorithms.
    for (const auto& c : cases) EXPECT_EQ(names_of(range_hashes(c.features)), c.ways);
}

TEST(LocalPrefixDigest, HashesExactlyThePrefixWithoutMovingTheOffset) {
    TempDir tmp;
    // Longer than one read piece, so that the prefix spans several.
    std::string content;
    // The running numbers keep the text from repeating in a short cycle, so a piece skipped or
    // read twice would change the digest.
    for (int i = 0; content.size() < 600 * 1024; ++i) content += std::to_string(i) + ",";
    const auto path = tmp.write("f", content);
    ftps::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    // An offset other than zero shows both mistakes: hashing from the current position instead of
    // the start, and leaving the position moved.
    ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);

    // Against a digest of the prefix written out as a file of its own.
    for (const std::uint64_t length : {std::uint64_t{1}, std::uint64_t{11}, std::uint64_t{262144},
                                       std::uint64_t{262145}, std::uint64_t{content.size()}}) {
        // The same file is rewritten in each round, so it must be written before it is opened for
        // this length.
        const auto prefix = tmp.write("prefix", content.substr(0, length));
        ftps::UniqueFd whole(::open(prefix.c_str(), O_RDONLY));
        for (const char* algorithm : {"MD5", "SHA256"}) {
            EXPECT_EQ(local_prefix_digest(fd.get(), path.string(), algorithm, length),
                      local_prefix_digest(whole.get(), prefix.string(), algorithm, length))
                << algorithm << ' ' << length;
        }
    }
    EXPECT_EQ(local_prefix_digest(fd.get(), path.string(), "MD5", 0), "d41d8cd98f00b204e9800998ecf8427e");
    const auto hello = tmp.write("hello", "hello world, and more");
    ftps::UniqueFd h(::open(hello.c_str(), O_RDONLY));
    // The first 11 bytes are "hello world"; the rest of the file must not enter the digest.
    EXPECT_EQ(local_prefix_digest(h.get(), hello.string(), "MD5", 11), "5e998153795ed80c08aaba4f4dce4f64");
    EXPECT_EQ(local_prefix_digest(h.get(), hello.string(), "SHA256", 11),
              "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
    // The file has 21 bytes, so a prefix of 1000 cannot be read; that raises an error rather than
    // giving the digest of a shorter part.
    EXPECT_THROW(local_prefix_digest(h.get(), hello.string(), "MD5", 1000), std::runtime_error);
}

TEST(SameDigest, IgnoresCaseOnly) {
    EXPECT_TRUE(same_digest("5EB63BBBE01EEED093CB22BB8F5ACDC3", "5e998153795ed80c08aaba4f4dce4f64"));
    EXPECT_FALSE(same_digest("5e998153795ed80c08aaba4f4dce4f64", "5ec27cb20c61da3fdbb5650624e2a043"));
    // A shortened digest is no match, even where all its digits agree with the start of the full
    // one.
    EXPECT_FALSE(same_digest("5eb63bbb", "5e998153795ed80c08aaba4f4dce4f64"));
    EXPECT_FALSE(same_digest("", ""));
}

}  // namespace
