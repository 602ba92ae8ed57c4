// Whether a resume is offered, and the upload's identity.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "upload/resume.hpp"

namespace {

// Checks when resume_offered() lets a broken upload continue. Each call of identity() builds the
// same values, so the recorded and the current upload match until a row's change function edits
// the current one. With matching identities a resume needs a server size above zero, no larger
// than the recorded count and below the file's 1000 bytes. A separate test checks that
// upload_identity() fills the identity from a file's status.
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
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(UploadIdentity&);
    std::optional<std::uint64_t> count;  // nothing: no position record
    // Empty means unknown, which is distinct from a size of 0; both rule out a resume.
    std::optional<std::uint64_t> remote;
    bool offered;
};

void same(UploadIdentity&) {}

class ResumeDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(ResumeDecision, FollowsTheConditions) {
    const DecisionCase& c = GetParam();
    ResumeFacts facts;
    // The record keeps the unedited identity, so a row's change shows only in facts.now.
    if (c.count) facts.earlier = PositionRecord{*c.count, identity()};
    facts.now = identity();
    // Must follow the assignment above, which would otherwise overwrite the change.
    c.change(facts.now);
    facts.remote_size = c.remote;
    EXPECT_EQ(resume_offered(facts), c.offered) << c.what;
}

// 600 and 500 pass, since 0 < 500 <= 600 and 500 < 1000; with a count of 400 the server holds 100
// bytes too many. The identity rows keep 600 and 500, so only the edited field can cause the
// refusal.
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
        std::string name = info.param.what;
        for (char& ch : name) {
            // Test names take only letters, digits and underscores: "typical break" becomes
            // "typical_break". The cast matters because isalnum is undefined for negative char
            // values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(UploadIdentity, TakenFromTheFileStatus) {
    // Each field gets a different number, so a mix-up between two of them would show.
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

}  // namespace
