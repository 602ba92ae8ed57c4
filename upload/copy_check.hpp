// The check of the server's copy once it has confirmed a store: its size,
// and its digest where the server offers one.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ftps/client.hpp"

// What the server told of its copy, against what was sent.
enum class CopyVerdict {
    same,       // as sent
    differs,    // not as sent: the upload failed
    unchecked,  // the server did not tell (refused, or another form)
};
CopyVerdict size_verdict(const std::optional<std::uint64_t>& told, std::uint64_t sent);
CopyVerdict digest_verdict(const std::optional<std::string>& told, const std::string& local);

// Raised when the server's copy is not what was sent; what() is the line
// the user reads.
class CopyMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the check of the server's copy found, where the copy is what was
// sent as far as it could tell.
struct CopyCheck {
    std::optional<std::string> digest;  // the name of the digest that matched
    std::string not_checked;            // why nothing could be compared
    std::string size_only;              // why an offered digest was not compared
};

// Checks the server's copy of name against the first size bytes of the
// local file fd: SIZE, then the digest where one is offered (asked first,
// then computed here while the server computes its own). Raises
// CopyMismatch for a copy that differs; any other exception means the
// check could not be completed (and the control connection may be out of
// step).
CopyCheck check_server_copy(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                            std::uint64_t size);
