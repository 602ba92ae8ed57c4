// The progress line: its frame, fitted to the terminal, and what is on screen of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

// The progress frame for uploaded of total bytes: a carriage return, a bar
// of one "#" per two percent padded to 50 characters (longer past 100%),
// the percentage with two decimals and the counts. An empty total counts
// as complete, so the frame never shows nan or inf.
std::string progress_line(std::uint64_t uploaded, std::uint64_t total);

// The room of a line where the width is unknown or output is no terminal.
inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// The room a frame has on a terminal that many columns wide: one column
// less, so that the cursor never reaches the last one and no terminal wraps
// the line. kUnlimited where the width is unknown (0 columns).
std::size_t frame_room(unsigned columns);

// The bar is never narrower than this: below it the frame drops what it
// can instead.
inline constexpr std::size_t kShortestBar = 10;

// The text of the frame for uploaded of total bytes (no carriage return)
// in at most room characters: progress_line's where it fits; otherwise a
// bar narrower than 50, its "#" scaled to the same percentage, beside the
// percentage and the counts; where a bar of kShortestBar does not fit
// beside them, the percentage without the counts beside a bar as wide as
// fits, up to 50; then the percentage alone; and nothing where even that
// does not fit.
std::string fitted_frame(std::uint64_t uploaded, std::uint64_t total, std::size_t room);

// What is on screen of the progress line, and what rewrites it there.
class ScreenLine {
public:
    // What shows frame in the line's place in a line of room characters: a
    // carriage return, the frame, spaces over what is left of the earlier
    // frame within room, and, where the earlier frame reached past room
    // (the terminal got narrower since), an erase to the end of the line
    // for the rest of it, which spaces cannot reach without the line
    // wrapping.
    std::string draw(const std::string& frame, std::size_t room);
    // The characters of the frame on screen, from the start of the line.
    std::size_t width() const { return width_; }
    // After a line end: nothing is on the line.
    void forget() { width_ = 0; }

private:
    std::size_t width_ = 0;
};

// The progress line on standard output, rewritten in place. Where standard
// output is a terminal, its width is asked on the first frame and again at
// the next frame after each SIGWINCH.
class ProgressLine {
public:
    // Rewrites the line for uploaded of total bytes.
    void show(std::uint64_t uploaded, std::uint64_t total);
    // Blanks the line, so that it can start again.
    void clear();
    // Ends the line, where one is shown, so that what follows gets a line
    // of its own.
    void end();
    // Ends the line of a transfer that completed: a line end even where no
    // frame was drawn (an empty file).
    void finish();
    bool shown() const { return line_.width() != 0; }

private:
    // The room of a frame now: the terminal's width asked again where it
    // may have changed.
    std::size_t room();

    ScreenLine line_;
    bool asked_ = false;     // whether room_ holds an answer
    std::size_t room_ = kUnlimited;
};
