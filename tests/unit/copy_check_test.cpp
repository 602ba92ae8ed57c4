// The check of the server's copy after a store: what the answers mean.
#include "upload/copy_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the size and digest verdicts fixed values and checks that a missing answer leaves the copy
// unchecked, while a size off by one byte either way counts as differing.
TEST(CopyVerdicts, OnlyAnAnswerThatDiffersFails) {
    EXPECT_EQ(size_verdict(1000, 1000), CopyVerdict::same);
    EXPECT_EQ(size_verdict(0, 0), CopyVerdict::same);
    EXPECT_EQ(size_verdict(999, 1000), CopyVerdict::differs);
    EXPECT_EQ(size_verdict(1001, 1000), CopyVerdict::differs);
    EXPECT_EQ(size_verdict(std::nullopt, 1000), CopyVerdict::unchecked);

    // Lower-case hex: the same digits in upper case still match, but the first eight alone differ.
    const std::string local = "5eb63bbbe01eeed093cb22bb8f5acdc3";
    EXPECT_EQ(digest_verdict("5EB63BBBE01EEED093CB22BB8F5ACDC3", local), CopyVerdict::same);
    EXPECT_EQ(digest_verdict("5eb63bbbe01eeed093cb22bb8f5acdc4", local), CopyVerdict::differs);
    EXPECT_EQ(digest_verdict("5eb63bbb", local), CopyVerdict::differs);
    EXPECT_EQ(digest_verdict(std::nullopt, local), CopyVerdict::unchecked);
}

}  // namespace
