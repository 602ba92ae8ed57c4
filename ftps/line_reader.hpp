// Splits a control connection's bytes into bounded lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ftps/error.hpp"
#include "ftps/reply.hpp"

namespace ftps {

// Splits the bytes of a control connection into lines, without any I/O:
// append() what was received, then take lines with next_line() until it
// has none. A line ends at LF; a CR right before the LF is dropped too.
//
// Lines are bounded: a line longer than max_line characters (line end not
// counted) raises ftps::Error, and so does a partial line that can no
// longer end within the bound, so the buffer never holds more than
// max_line + 1 bytes plus the last block appended.
class LineReader {
public:
    explicit LineReader(std::size_t max_line = kMaxReplyLineLength) : max_line_(max_line) {}

    void append(std::string_view bytes) { buf_.append(bytes); }

    // The next complete line, or nothing until more bytes are appended.
    std::optional<std::string> next_line() {
        const auto nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            std::size_t end = nl;
            if (end > pos_ && buf_[end - 1] == '\r') --end;
            if (end - pos_ > max_line_) reply_line_too_long();
            std::string line = buf_.substr(pos_, end - pos_);
            pos_ = nl + 1;
            if (pos_ == buf_.size()) {
                buf_.clear();
                pos_ = 0;
            }
            return line;
        }
        // The last byte may be the CR of a line end whose LF is still on
        // its way: only more than max_line + 1 bytes are sure to be too long.
        if (buf_.size() - pos_ > max_line_ + 1) reply_line_too_long();
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        return std::nullopt;
    }

    // Whether a complete line waits to be taken.
    bool has_line() const { return buf_.find('\n', pos_) != std::string::npos; }

    // Bytes received but not yet handed out as part of a line.
    std::size_t buffered() const { return buf_.size() - pos_; }

private:
    std::size_t max_line_;
    std::string buf_;
    std::size_t pos_ = 0;
};

}  // namespace ftps
