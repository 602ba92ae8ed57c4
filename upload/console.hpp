// The console dialogue's helpers: the reader of every answer, a prompt and
// its line, a yes-or-no question.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ftps/secret.hpp"

// Raised when standard input ends where an answer was expected.
class EndOfInput : public std::runtime_error {
public:
    EndOfInput() : std::runtime_error("end of input") {}
};

// Reads lines from a file descriptor with read(2), through a buffer of its
// own, so that no other buffer (stdio's) keeps a copy of an answer, the
// password included. What a read brings past the line returned stays for
// the next line: answers that come together on a pipe are read in turn.
// Every byte is wiped from the buffer once handed out, and the rest when
// the reader goes.
class AnswerReader {
public:
    // Called before each read(2) that waits for input, to wait in its own
    // way (handling signals, say); returns true when the line read so far
    // is to be dropped, since the terminal dropped it too. Without one, the
    // read itself waits.
    using Wait = std::function<bool(int fd)>;

    explicit AnswerReader(int fd) noexcept : fd_(fd) {}
    ~AnswerReader();
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Appends the next line, without its line end, to line; false at the
    // end of input when there is no line left, and from then on. Reads
    // interrupted by a signal are tried again; one that fails counts as the
    // end of input, as it did for stdio.
    bool read_line(ftps::Secret& line, const Wait& wait = {});

private:
    int fd_;
    std::array<char, 4096> buffer_ {};  // a terminal's longest line fits
    std::size_t begin_ = 0;             // buffer_[begin_, end_) not handed out yet
    std::size_t end_ = 0;
    bool ended_ = false;  // read(2) found the end of input, or failed
};

// The reader of standard input that every prompt reads through.
AnswerReader& standard_input();

// Writes prompt (no line end), then reads one line from standard input
// into answer; raises EndOfInput when there is none.
void ask(std::string_view prompt, ftps::Secret& answer, const AnswerReader::Wait& wait = {});

// The same for an answer that is no secret.
std::string ask(std::string_view prompt);

// Asks prompt and reads the answer: true for "y" or "Y" (white space around
// it aside); false for anything else, and for the end of input, after which
// the line is ended.
bool ask_yes_no(std::string_view prompt);

// s without leading and trailing white space.
std::string trim(std::string_view s);
