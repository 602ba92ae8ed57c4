/*
 * Formats one progress frame as text and leaves printing it to the caller.
 */
#include "upload/progress.hpp"

#include <cmath>
#include <cstdio>

std::string progress_line(std::uint64_t uploaded, std::uint64_t total) {
    const double percent =
        total == 0 ? 100.0 : static_cast<double>(uploaded) / static_cast<double>(total) * 100.0;
    // 33.4% gives floor(16.7) = 16 marks and 34 spaces.
    const auto hashes = static_cast<std::size_t>(std::floor(percent / 2));
    std::string line = "\r[";
    line.append(hashes, '#');
    // Past 100% the unsigned subtraction would wrap to a huge count.
    if (hashes < 50) line.append(50 - hashes, ' ');
    char tail[96];
    std::snprintf(tail, sizeof tail, "] %.2f%% (%llu/%llu bytes)", percent,
                  static_cast<unsigned long long>(uploaded), static_cast<unsigned long long>(total));
    line += tail;
    return line;
}
