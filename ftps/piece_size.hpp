#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "ftps/socket.hpp"

namespace ftps {

// How many bytes of file data go to TLS in one write. A piece is reported
// only once the kernel has taken all of its records, so on a slow link a
// large piece would hold back both the progress shown and the time-out's
// notion of progress. The size follows the link: a piece that had to wait
// for room is cut to what the link took in kInterval, and one that went out
// at once doubles, between kMin and kMax. The first piece is one TLS record
// (kStart): what the link takes is not known yet, and a few doublings reach
// kMax, which fast links then keep: one send per piece, and the records of
// a piece, held in memory until they are sent, stay within a small buffer.
class PieceSize {
public:
    static constexpr std::size_t kMin = 4 * 1024;
    static constexpr std::size_t kMax = 128 * 1024;
    static constexpr std::size_t kStart = 16 * 1024;
    static constexpr std::chrono::milliseconds kInterval{100};

    std::size_t next() const { return size_; }

    // A piece of bytes was taken in took; waited tells whether it had to
    // wait for the connection to take more.
    void taken(std::size_t bytes, Clock::duration took, bool waited) {
        if (!waited) {
            size_ = std::min(kMax, size_ * 2);
            return;
        }
        const auto took_ns = std::max<long long>(1, std::chrono::nanoseconds(took).count());
        const long double per_interval =
            static_cast<long double>(bytes) * std::chrono::nanoseconds(kInterval).count() / took_ns;
        size_ = per_interval >= kMax ? kMax : std::max(kMin, static_cast<std::size_t>(per_interval));
    }

private:
    std::size_t size_ = kStart;
};

}  // namespace ftps
