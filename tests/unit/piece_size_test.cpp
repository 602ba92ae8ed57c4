// The size of the TLS pieces a store hands over: one record first, then
// what the link took in the last interval.
#include "ftps/piece_size.hpp"

#include <gtest/gtest.h>

namespace {

using ftps::PieceSize;
using std::chrono::milliseconds;

TEST(PieceSize, FollowsTheLink) {
    PieceSize piece;
    // One record first; on a fast link a few doublings reach the largest.
    EXPECT_EQ(piece.next(), PieceSize::kStart);
    for (std::size_t size = PieceSize::kStart; size < PieceSize::kMax; size *= 2) {
        EXPECT_EQ(piece.next(), size);
        piece.taken(piece.next(), milliseconds(1), false);
    }
    EXPECT_EQ(piece.next(), PieceSize::kMax);

    // 1 Mbit/s (125,000 bytes a second): after a full piece that had to
    // wait, the next one is what 100 ms carry.
    piece.taken(PieceSize::kMax, milliseconds(PieceSize::kMax * 1000 / 125000), true);
    EXPECT_NEAR(static_cast<double>(piece.next()), 12500.0, 20.0);
    // Steady at that rate.
    piece.taken(piece.next(), milliseconds(100), true);
    EXPECT_NEAR(static_cast<double>(piece.next()), 12500.0, 20.0);

    // A crawl never goes below the least piece.
    piece.taken(piece.next(), std::chrono::seconds(60), true);
    EXPECT_EQ(piece.next(), PieceSize::kMin);

    // Room again: doubling back up to the largest piece, never beyond.
    std::size_t last = piece.next();
    while (piece.next() < PieceSize::kMax) {
        piece.taken(piece.next(), milliseconds(0), false);
        EXPECT_EQ(piece.next(), std::min(PieceSize::kMax, last * 2));
        last = piece.next();
    }
    piece.taken(piece.next(), milliseconds(0), false);
    EXPECT_EQ(piece.next(), PieceSize::kMax);

    // A fast link that had to wait briefly keeps the largest piece.
    piece.taken(PieceSize::kMax, milliseconds(2), true);
    EXPECT_EQ(piece.next(), PieceSize::kMax);
    // Even a zero duration is no division by zero.
    piece.taken(PieceSize::kMax, milliseconds(0), true);
    EXPECT_EQ(piece.next(), PieceSize::kMax);
}

}  // namespace
