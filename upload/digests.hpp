// The digest catalogue: the digests a server may offer (ProFTPD mod_digest's
// commands, HASH of draft-bryan-ftpext-hash), what FEAT says of them, the
// choice of one, the local digest of a file and the comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftps/client.hpp"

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

// Every digest command, best first, with which a server with these FEAT
// lines can hash a byte range: mod_digest's commands (which take the range
// with the command) before HASH with RANG; the stronger digest first.
std::vector<ftps::DigestCommand> range_digests(const std::vector<std::string>& features);

// The best digest of a whole file that a server with these FEAT lines
// offers: SHA-256, then SHA-512, SHA-1 and MD5; for each, mod_digest's
// command before HASH.
std::optional<ftps::DigestCommand> whole_file_digest(const std::vector<std::string>& features);

// The digest's name as people write it: "SHA-256", "MD5".
std::string digest_display_name(const ftps::DigestCommand& digest);

// The digest (algorithm an OpenSSL name such as "SHA256") of the first
// length bytes of the open file fd, read in pieces with pread, so neither
// the file offset moves nor the prefix is ever held in memory; lower-case
// hexadecimal. Raises std::system_error for a read error and
// std::runtime_error for a file shorter than length.
std::string local_prefix_digest(int fd, const std::string& path, std::string_view algorithm,
                                std::uint64_t length);

// The digest of bytes by an OpenSSL algorithm, in lower-case hexadecimal.
std::string hex_digest(std::string_view algorithm, std::string_view bytes);

// Whether two hexadecimal digests are the same, whatever their case.
bool same_digest(std::string_view a, std::string_view b);
