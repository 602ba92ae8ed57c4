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

struct timespec at(time_t sec, long nsec = 0) { return {sec, nsec}; }

// One row: the facts, and whether they allow a resume.
struct DecisionCase {
    const char* what;
    std::optional<std::uint64_t> position;
    std::optional<std::uint64_t> remote;
    std::uint64_t local;
    struct timespec local_modified;
    struct timespec position_modified;
    bool offered;
};

class ResumeDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(ResumeDecision, FollowsTheConditions) {
    const DecisionCase& c = GetParam();
    ResumeFacts facts;
    facts.position = c.position;
    facts.remote_size = c.remote;
    facts.local_size = c.local;
    facts.local_modified = c.local_modified;
    facts.position_modified = c.position_modified;
    EXPECT_EQ(resume_offered(facts), c.offered) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeDecision,
    testing::Values(
        DecisionCase{"typical break", 600, 500, 1000, at(10), at(20), true},
        DecisionCase{"server holds all that was sent", 500, 500, 1000, at(10), at(20), true},
        DecisionCase{"one byte held", 1, 1, 1000, at(10), at(20), true},
        DecisionCase{"all but one byte", 999, 999, 1000, at(10), at(20), true},
        DecisionCase{"same modification time", 600, 500, 1000, at(20, 5), at(20, 5), true},
        DecisionCase{"no position file", std::nullopt, 500, 1000, at(10), at(20), false},
        DecisionCase{"size unknown", 600, std::nullopt, 1000, at(10), at(20), false},
        DecisionCase{"empty remote file", 600, 0, 1000, at(10), at(20), false},
        DecisionCase{"remote complete", 1000, 1000, 1000, at(10), at(20), false},
        DecisionCase{"remote larger than local", 2000, 1500, 1000, at(10), at(20), false},
        DecisionCase{"remote holds more than was sent", 400, 500, 1000, at(10), at(20), false},
        DecisionCase{"position count zero", 0, 500, 1000, at(10), at(20), false},
        DecisionCase{"local file changed since", 600, 500, 1000, at(30), at(20), false},
        DecisionCase{"changed a nanosecond later", 600, 500, 1000, at(20, 6), at(20, 5), false},
        DecisionCase{"empty local file", 600, 500, 0, at(10), at(20), false}),
    [](const testing::TestParamInfo<DecisionCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(PositionFileRecord, ReadsOnlyAPlainDecimalCount) {
    TempDir tmp;
    const struct {
        std::string content;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"12345", 12345},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},  // past 64 bits
        {"", std::nullopt},
        {"12 ", std::nullopt},
        {" 12", std::nullopt},
        {"12\n", std::nullopt},
        {"-12", std::nullopt},
        {"+12", std::nullopt},
        {"0x10", std::nullopt},
        {"123456789012345678901234", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = tmp.write("f.upload_position", c.content);
        const auto record = read_position_file(path.string());
        ASSERT_EQ(record.has_value(), c.count.has_value()) << '"' << c.content << '"';
        if (record) {
            EXPECT_EQ(record->count, *c.count) << '"' << c.content;
        }
    }
}

TEST(PositionFileRecord, MissingFileOrDirectoryIsNoRecord) {
    TempDir tmp;
    EXPECT_FALSE(read_position_file((tmp.path() / "absent").string()));
    EXPECT_FALSE(read_position_file(tmp.path().string()));
}

TEST(PositionFileRecord, CarriesTheModificationTime) {
    TempDir tmp;
    const auto path = tmp.write("f.upload_position", "7");
    const struct timespec times[2] = {at(1000, 123), at(2000, 456)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto record = read_position_file(path.string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->modified.tv_sec, 2000);
    EXPECT_EQ(record->modified.tv_nsec, 456);
}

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
    for (const auto& c : cases) EXPECT_EQ(names_of(range_hashes(c.features)), c.ways);
}

TEST(LocalPrefixDigest, HashesExactlyThePrefixWithoutMovingTheOffset) {
    TempDir tmp;
    // Longer than one read piece, so that the prefix spans several.
    std::string content;
    for (int i = 0; content.size() < 600 * 1024; ++i) content += std::to_string(i) + ",";
    const auto path = tmp.write("f", content);
    ftps::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);

    // Against a digest of the prefix written out as a file of its own.
    for (const std::uint64_t length : {std::uint64_t{1}, std::uint64_t{11}, std::uint64_t{262144},
                                       std::uint64_t{262145}, std::uint64_t{content.size()}}) {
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
    EXPECT_EQ(local_prefix_digest(h.get(), hello.string(), "MD5", 11), "5eb63bbbe01eeed093cb22bb8f5acdc3");
    EXPECT_EQ(local_prefix_digest(h.get(), hello.string(), "SHA256", 11),
              "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
    EXPECT_THROW(local_prefix_digest(h.get(), hello.string(), "MD5", 1000), std::runtime_error);
}

TEST(SameDigest, IgnoresCaseOnly) {
    EXPECT_TRUE(same_digest("5EB63BBBE01EEED093CB22BB8F5ACDC3", "5eb63bbbe01eeed093cb22bb8f5acdc3"));
    EXPECT_FALSE(same_digest("5eb63bbbe01eeed093cb22bb8f5acdc3", "5eb63bbbe01eeed093cb22bb8f5acdc4"));
    EXPECT_FALSE(same_digest("5eb63bbb", "5eb63bbbe01eeed093cb22bb8f5acdc3"));
    EXPECT_FALSE(same_digest("", ""));
}

}  // namespace
