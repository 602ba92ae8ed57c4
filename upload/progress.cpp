// The progress line: its frame, fitted to the terminal, and what is on screen of it.
#include "upload/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

constexpr std::size_t kBar = 50;  // the bar's width where the line fits

double percent_of(std::uint64_t uploaded, std::uint64_t total) {
    return total == 0 ? 100.0 : static_cast<double>(uploaded) / static_cast<double>(total) * 100.0;
}

std::string percent_text(double percent) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", percent);
    return text;
}

std::string counts_text(std::uint64_t uploaded, std::uint64_t total) {
    char text[64];
    std::snprintf(text, sizeof text, " (%llu/%llu bytes)", static_cast<unsigned long long>(uploaded),
                  static_cast<unsigned long long>(total));
    return text;
}

// A bar width wide whose "#" fill the share uploaded/total of it, rounded
// down, and all of it at or past the end.
std::string scaled_bar(std::uint64_t uploaded, std::uint64_t total, std::size_t width) {
    __extension__ using Wide = unsigned __int128;  // uploaded * width may not fit 64 bits
    const auto hashes = uploaded >= total ? width : static_cast<std::size_t>(Wide{uploaded} * width / total);
    return std::string(hashes, '#') + std::string(width - hashes, ' ');
}

// Set by SIGWINCH: the terminal's width is asked again at the next frame.
volatile std::sig_atomic_t g_resized = 0;

void note_resize(int) { g_resized = 1; }

// Whether standard output is a terminal. The first call that finds one
// installs the SIGWINCH handler, which stays for the rest of the run; with
// SA_RESTART, so that a resize at a later prompt goes on reading the
// answer instead of ending the input.
bool watch_terminal() {
    static const bool terminal = [] {
        if (::isatty(STDOUT_FILENO) == 0) return false;
        struct sigaction action {};
        action.sa_handler = note_resize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &action, nullptr);
        return true;
    }();
    return terminal;
}

// The terminal's columns; 0 where it does not say.
unsigned terminal_columns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace

std::string progress_line(std::uint64_t uploaded, std::uint64_t total) {
    const double percent = percent_of(uploaded, total);
    const auto hashes = static_cast<std::size_t>(std::floor(percent / 2));
    std::string line = "\r[";
    line.append(hashes, '#');
    if (hashes < kBar) line.append(kBar - hashes, ' ');
    line += "] " + percent_text(percent) + counts_text(uploaded, total);
    return line;
}

std::size_t frame_room(unsigned columns) { return columns == 0 ? kUnlimited : columns - 1; }

std::string fitted_frame(std::uint64_t uploaded, std::uint64_t total, std::size_t room) {
    std::string line = progress_line(uploaded, total);
    if (line.size() - 1 <= room) return line.substr(1);
    const std::string percent = percent_text(percent_of(uploaded, total));
    for (const std::string& tail : {"] " + percent + counts_text(uploaded, total), "] " + percent}) {
        if (room >= 1 + kShortestBar + tail.size()) {
            return "[" + scaled_bar(uploaded, total, std::min(kBar, room - 1 - tail.size())) + tail;
        }
    }
    return percent.size() <= room ? percent : std::string();
}

std::string ScreenLine::draw(const std::string& frame, std::size_t room) {
    std::string out = "\r" + frame;
    const std::size_t reach = std::min(width_, room);
    if (reach > frame.size()) out.append(reach - frame.size(), ' ');
    if (width_ > room) out += "\x1b[K";
    width_ = frame.size();  // what is past it is blank now
    return out;
}

std::size_t ProgressLine::room() {
    // The flag is cleared before the width is asked, so that a resize while
    // it is asked is seen at the next frame.
    if (!asked_ || g_resized != 0) {
        asked_ = true;
        g_resized = 0;
        room_ = watch_terminal() ? frame_room(terminal_columns()) : kUnlimited;
    }
    return room_;
}

void ProgressLine::show(std::uint64_t uploaded, std::uint64_t total) {
    const std::size_t room_now = room();
    std::cout << line_.draw(fitted_frame(uploaded, total, room_now), room_now) << std::flush;
}

void ProgressLine::clear() {
    if (line_.width() != 0) std::cout << line_.draw("", room()) << '\r' << std::flush;
    line_.forget();
}

void ProgressLine::end() {
    if (line_.width() != 0) std::cout << std::endl;
    line_.forget();
}

void ProgressLine::finish() {
    std::cout << '\n';
    line_.forget();
}
