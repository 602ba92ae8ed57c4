// The client layer's exceptions: the failures it tells apart.
#pragma once

#include <stdexcept>
#include <string>

#include "ftps/reply.hpp"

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
// server's reply line. Only a refusal raises this: a reply that makes no
// sense for the command raises Error.
class ReplyError : public Error {
public:
    explicit ReplyError(const std::string& text, int code = 0) : Error(text), code_(code) {}
    explicit ReplyError(const Reply& reply) : Error(reply.text()), code_(reply.code) {}

    // The reply's code; 0 where the refusal was not one reply.
    int code() const { return code_; }

private:
    int code_;
};

// The server would not restart a store at an offset: it refused REST, or
// the store that followed it before any data moved. Nothing was stored.
class RestartRefused : public ReplyError {
public:
    using ReplyError::ReplyError;
};

// The server's certificate was not trusted, not issued for its address,
// or not presented at all.
class CertificateError : public Error {
public:
    using Error::Error;
};

// A failure to read the local file that a store sends.
class LocalFileError : public Error {
public:
    using Error::Error;
};

}  // namespace ftps
