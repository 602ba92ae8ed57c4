// The progress frame.
#include <gtest/gtest.h>

#include <string>

#include "upload/progress.hpp"

namespace {

std::string bar(std::size_t hashes, std::size_t width = 50) {
    return std::string(hashes, '#') + std::string(width > hashes ? width - hashes : 0, ' ');
}

TEST(ProgressLine, Frames) {
    const struct {
        std::uint64_t uploaded, total;
        std::string expected;
    } cases[] = {
        {0, 1000, "\r[" + bar(0) + "] 0.00% (0/1000 bytes)"},
        {333, 1000, "\r[" + bar(16) + "] 33.30% (333/1000 bytes)"},
        {1, 3, "\r[" + bar(16) + "] 33.33% (1/3 bytes)"},
        {999, 1000, "\r[" + bar(49) + "] 99.90% (999/1000 bytes)"},
        {1000, 1000, "\r[" + bar(50) + "] 100.00% (1000/1000 bytes)"},
        // A file that grew while it was sent: the bar is not cut.
        {1500, 1000, "\r[" + bar(75) + "] 150.00% (1500/1000 bytes)"},
        // Sizes past 4 GiB keep their exact counts.
        {5368709120, 5368709120, "\r[" + bar(50) + "] 100.00% (5368709120/5368709120 bytes)"},
        {4294967296 + 262144, 5368709120,
         "\r[" + bar(40) + "] 80.00% (4295229440/5368709120 bytes)"},
        // An empty file is complete, never nan or inf.
        {0, 0, "\r[" + bar(50) + "] 100.00% (0/0 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_line(c.uploaded, c.total), c.expected) << c.uploaded << "/" << c.total;
    }
}

}  // namespace
