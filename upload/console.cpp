// The console dialogue's helpers.
#include "upload/console.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

AnswerReader::~AnswerReader() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

bool AnswerReader::read_line(ftps::Secret& line, const Wait& wait) {
    bool read_any = false;
    for (;;) {
        if (ended_) return false;
        char* const first = buffer_.data() + begin_;
        char* const last = buffer_.data() + end_;
        char* const line_end = std::find(first, last, '\n');
        const bool complete = line_end != last;
        line.append({first, static_cast<std::size_t>(line_end - first)});
        read_any = read_any || first != last;
        // Handed out, so wiped here, its line end included.
        char* const used_end = complete ? line_end + 1 : last;
        OPENSSL_cleanse(first, static_cast<std::size_t>(used_end - first));
        begin_ = static_cast<std::size_t>(used_end - buffer_.data());
        if (complete) return true;

        begin_ = end_ = 0;
        if (wait && wait(fd_)) {
            line.wipe();
            read_any = false;
        }
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The end of input, or a read that failed (a terminal hung
            // up): a last line without its line end counts; later lines,
            // as from a stream at its end, do not come, even at a terminal.
            ended_ = true;
            return read_any;
        }
        end_ = static_cast<std::size_t>(got);
    }
}

AnswerReader& standard_input() {
    static AnswerReader reader(STDIN_FILENO);
    return reader;
}

void ask(std::string_view prompt, ftps::Secret& answer, const AnswerReader::Wait& wait) {
    std::cout << prompt << std::flush;
    if (!standard_input().read_line(answer, wait)) throw EndOfInput();
}

std::string ask(std::string_view prompt) {
    ftps::Secret line;
    ask(prompt, line);
    return line.str();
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
