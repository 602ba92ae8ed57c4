#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftps/client.hpp"

// How the server can hash a byte range of a stored file.
using RangeHash = ftps::DigestCommand;

// The digests that mod_digest's commands and HASH share, strongest first:
// the command's verb, HASH's name of the algorithm, OpenSSL's name.
struct KnownDigest {
    const char* verb;
    const char* algorithm;
    const char* local;
};
inline constexpr KnownDigest kKnownDigests[] = {
    {"XSHA256", "SHA-256", "SHA256"},
    {"XSHA512", "SHA-512", "SHA512"},
    {"XSHA1", "SHA-1", "SHA1"},
    {"XMD5", "MD5", "MD5"},
};

// What FEAT lines say about digests: each line's first word (upper case),
// the algorithms listed after HASH, and whether RANG is offered.
struct DigestFeatures {
    std::vector<std::string> words;
    std::vector<std::string> hash_algorithms;
    bool rang = false;

    static bool offers(const std::vector<std::string>& list, std::string_view name);
};
DigestFeatures digest_features(const std::vector<std::string>& features);

// Every way, best first, in which a server with these FEAT lines can hash
// a byte range: mod_digest's commands (which take the range with the
// command) before HASH with RANG; the stronger digest first.
std::vector<RangeHash> range_hashes(const std::vector<std::string>& features);

// The digest (algorithm an OpenSSL name such as "SHA256") of the first
// length bytes of the open file fd, read in pieces with pread, so neither
// the file offset moves nor the prefix is ever held in memory; lower-case
// hexadecimal. Raises std::system_error for a read error and
// std::runtime_error for a file shorter than length.
std::string local_prefix_digest(int fd, const std::string& path, std::string_view algorithm,
                                std::uint64_t length);

// Whether two hexadecimal digests are the same, whatever their case.
bool same_digest(std::string_view a, std::string_view b);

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
// bytes: compared by the first range hash that the server answers, or,
// where none answers, by the seam read back (check_seam).
PrefixCheck check_remote_prefix(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                                std::uint64_t length);

// Downloads the server's bytes [length - k, length) of name, k =
// min(length, kSeamLength), and compares them with the local file's: a
// match only for exactly those k bytes. Unchecked where the server refuses
// the download.
PrefixCheck check_seam(ftps::Client& ftp, const std::string& name, int fd, const std::string& path,
                       std::uint64_t length);
