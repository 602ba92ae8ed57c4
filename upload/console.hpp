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

// s without leading and trailing white space.
std::string trim(std::string_view s);
