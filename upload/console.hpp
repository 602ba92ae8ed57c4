// The console dialogue's helpers: a prompt and its line, a yes-or-no question.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// Raised when standard input ends where an answer was expected.
class EndOfInput : public std::runtime_error {
public:
    EndOfInput() : std::runtime_error("end of input") {}
};

// Writes prompt (no line end), then reads one line from standard input;
// raises EndOfInput when there is none.
std::string ask(std::string_view prompt);

// Asks prompt and reads the answer: true for "y" or "Y" (white space around
// it aside); false for anything else, and for the end of input, after which
// the line is ended.
bool ask_yes_no(std::string_view prompt);

// s without leading and trailing white space.
std::string trim(std::string_view s);
