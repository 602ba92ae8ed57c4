// The progress line: its frame, and what is on screen of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The progress frame for uploaded of total bytes: a carriage return, a bar
// of one "#" per two percent padded to 50 characters (longer past 100%),
// the percentage with two decimals and the counts. An empty total counts
// as complete, so the frame never shows nan or inf.
std::string progress_line(std::uint64_t uploaded, std::uint64_t total);

// The progress line on standard output, rewritten in place.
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
    bool shown() const { return width_ != 0; }

private:
    std::size_t width_ = 0;  // of the frame on screen, without its carriage return
};
