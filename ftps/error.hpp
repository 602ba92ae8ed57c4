#pragma once

#include <stdexcept>
#include <string>

namespace ftps {

// Any failure of the client layer: network, TLS, protocol or local.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A blocking wait that ran past the session's time-out.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// The server refused a command with a 4xx or 5xx reply; what() is the
// server's reply line.
class ReplyError : public Error {
public:
    ReplyError(int code, const std::string& line) : Error(line), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace ftps
