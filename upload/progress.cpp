// The progress line: its frame, and what is on screen of it.
#include "upload/progress.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>

std::string progress_line(std::uint64_t uploaded, std::uint64_t total) {
    const double percent =
        total == 0 ? 100.0 : static_cast<double>(uploaded) / static_cast<double>(total) * 100.0;
    const auto hashes = static_cast<std::size_t>(std::floor(percent / 2));
    std::string line = "\r[";
    line.append(hashes, '#');
    if (hashes < 50) line.append(50 - hashes, ' ');
    char tail[96];
    std::snprintf(tail, sizeof tail, "] %.2f%% (%llu/%llu bytes)", percent,
                  static_cast<unsigned long long>(uploaded), static_cast<unsigned long long>(total));
    line += tail;
    return line;
}

void ProgressLine::show(std::uint64_t uploaded, std::uint64_t total) {
    const std::string frame = progress_line(uploaded, total);
    width_ = frame.size() - 1;
    std::cout << frame << std::flush;
}

void ProgressLine::clear() {
    if (width_ != 0) std::cout << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    width_ = 0;
}

void ProgressLine::end() {
    if (width_ != 0) std::cout << std::endl;
    width_ = 0;
}

void ProgressLine::finish() {
    std::cout << '\n';
    width_ = 0;
}
