// The check before a resume: whether the server's copy is the start of the
// local file, by a range digest or by the seam read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftps/client.hpp"

enum class PrefixCheck {
    match,      // the server's bytes [0, length) are the local file's, as
                // far as the check can tell
    mismatch,   // they are not
    unchecked,  // the server would not show them
};

// How many of the server's last bytes below the resume point are read back
// where the server cannot hash a range: the seam, where a broken transfer
// goes wrong (a partial last buffer, zeros after a crash).
inline constexpr std::uint64_t kSeamLength = 1024 * 1024;

// Whether the server's copy of name holds the local file's first length
// bytes: compared by the first range digest that the server answers, or,
// where none answers, by the seam read back (check_seam).
PrefixCheck check_remote_prefix(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                                std::uint64_t length);

// Downloads the server's bytes [length - k, length) of name, k =
// min(length, kSeamLength), and compares them with the local file's: a
// match only for exactly those k bytes. Unchecked where the server refuses
// the download.
PrefixCheck check_seam(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                       std::uint64_t length);
