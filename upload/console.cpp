// The console dialogue's helpers.
#include "upload/console.hpp"

#include <iostream>

std::string ask(std::string_view prompt) {
    std::cout << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) throw EndOfInput();
    return line;
}

bool ask_yes_no(std::string_view prompt) {
    std::string answer;
    try {
        answer = trim(ask(prompt));
    } catch (const EndOfInput&) {
        std::cout << std::endl;
        return false;
    }
    return answer == "y" || answer == "Y";
}

std::string trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return std::string(s.substr(first, last - first + 1));
}
