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
// server's reply line. Only a refusal raises this: a reply that makes no
// sense for the command raises Error.
class ReplyError : public Error {
public:
    using Error::Error;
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
